// Player for the bridge's audio stream, running on the browser's audio rendering thread.
//
// The main thread posts each binary frame of the bridge (interleaved float32, one or two channels) as
// { type: "audio", samples }. They go into a ring buffer here, and process() plays them out at the
// AudioContext's rate, which the client created equal to the stream's rate. Playback starts once
// `startFrames` are queued, so that small differences in delivery do not cause gaps; when the ring
// runs dry it plays silence and waits for `startFrames` again. When more than `maxFrames` are queued
// (the DAW's clock runs faster than the sound card's, or the page was stalled), the oldest audio is
// skipped to keep the delay bounded. About ten times a second the player reports its figures.

class QuilloryBridgePlayer extends AudioWorkletProcessor
{
    constructor (options)
    {
        super();
        const o = options.processorOptions || {};
        this.channels = o.channels === 1 ? 1 : 2;
        this.capacity = Math.max (1024, o.capacityFrames | 0);
        this.startFrames = Math.min (Math.max (0, o.startFrames | 0), this.capacity >> 1);
        this.maxFrames = Math.min (Math.max (this.startFrames * 2, o.maxFrames | 0), this.capacity - 1);
        this.ring = new Float32Array (this.capacity * this.channels);
        this.readFrame = 0;      // positions in frames, modulo capacity
        this.count = 0;          // frames queued
        this.started = false;

        this.playedFrames = 0;
        this.underrunFrames = 0;
        this.underruns = 0;
        this.droppedFrames = 0;
        this.sumSquares = 0;
        this.peak = 0;
        this.levelFrames = 0;
        this.framesSinceReport = 0;
        this.reportEvery = Math.round (sampleRate / 10);

        this.port.onmessage = (e) =>
        {
            if (e.data && e.data.type === "audio")
                this.push (e.data.samples);
        };
    }

    push (samples)
    {
        const ch = this.channels;
        let frames = Math.floor (samples.length / ch);
        let offset = 0;

        // More than fits: keep only the newest audio.
        if (frames > this.capacity - 1)
        {
            const skip = frames - (this.capacity - 1);
            this.droppedFrames += skip;
            offset = skip * ch;
            frames -= skip;
        }

        const free = this.capacity - 1 - this.count;

        if (frames > free)
            this.skip (frames - free);

        let write = (this.readFrame + this.count) % this.capacity;

        for (let f = 0; f < frames; ++f)
        {
            const r = write * ch;
            const s = offset + f * ch;

            for (let c = 0; c < ch; ++c)
                this.ring[r + c] = samples[s + c];

            if (++write === this.capacity)
                write = 0;
        }

        this.count += frames;

        // Before playback starts the pile is trimmed at the start instead (see process).
        if (this.started && this.count > this.maxFrames)
            this.skip (this.count - (this.startFrames > 0 ? this.startFrames : this.maxFrames >> 1));
    }

    skip (frames)
    {
        frames = Math.min (frames, this.count);
        this.readFrame = (this.readFrame + frames) % this.capacity;
        this.count -= frames;
        this.droppedFrames += frames;
    }

    process (inputs, outputs)
    {
        const out = outputs[0];
        const left = out[0];
        const right = out.length > 1 ? out[1] : null;
        const n = left.length;
        const ch = this.channels;

        if (! this.started && this.count >= Math.max (1, this.startFrames))
        {
            // Audio that piled up before playback could start (the worklet was loading, or the tab
            // was in the background) would only add delay: start with the newest startFrames.
            if (this.count > this.startFrames)
            {
                const trim = this.count - this.startFrames;
                this.skip (trim);

                // Only the pile-up of the first start is no loss worth reporting.
                if (this.playedFrames === 0)
                    this.droppedFrames -= trim;
            }

            this.started = true;
        }

        let played = 0;

        if (this.started)
        {
            played = Math.min (n, this.count);
            let read = this.readFrame;

            for (let i = 0; i < played; ++i)
            {
                const r = read * ch;
                const l = this.ring[r];
                const rr = ch === 2 ? this.ring[r + 1] : l;
                left[i] = l;

                if (right)
                    right[i] = rr;

                this.sumSquares += l * l + rr * rr;
                const m = Math.max (Math.abs (l), Math.abs (rr));

                if (m > this.peak)
                    this.peak = m;

                if (++read === this.capacity)
                    read = 0;
            }

            this.readFrame = read;
            this.count -= played;
            this.playedFrames += played;
            this.levelFrames += played;

            if (played < n)
            {
                this.started = false;
                this.underruns++;
                this.underrunFrames += n - played;
            }
        }

        for (let i = played; i < n; ++i)
        {
            left[i] = 0;

            if (right)
                right[i] = 0;
        }

        this.framesSinceReport += n;

        if (this.framesSinceReport >= this.reportEvery)
        {
            this.framesSinceReport = 0;
            const rms = this.levelFrames > 0 ? Math.sqrt (this.sumSquares / (this.levelFrames * 2)) : 0;
            this.port.postMessage ({
                type: "stats",
                bufferedFrames: this.count,
                playedFrames: this.playedFrames,
                underruns: this.underruns,
                underrunFrames: this.underrunFrames,
                droppedFrames: this.droppedFrames,
                rms,
                peak: this.peak,
            });
            this.sumSquares = 0;
            this.peak = 0;
            this.levelFrames = 0;
        }

        return true;
    }
}

registerProcessor ("quillory-bridge-player", QuilloryBridgePlayer);
