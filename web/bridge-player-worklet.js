// Player for the bridge's audio stream, running on the browser's audio rendering thread.
//
// Audio arrives as { type: "audio", samples } messages (interleaved float32, one or two channels; from
// the link worker the samples alone, a Float32Array, unless they are a backlog),
// from the client's link worker through a MessagePort handed over with { type: "link", port }, or
// from the page itself. On a page that is cross-origin isolated the link worker writes it into a ring in
// shared memory instead (bridge-ring.js says how; `ring` in the "link" message): no message, and so no
// garbage, per block. Either way it goes into a ring buffer here, and process() plays it out at the
// AudioContext's rate, which the client created equal to the stream's rate.
//
// The queue is held at a target delay that follows what the stream needs:
// - the target starts at `startFrames` and rises at once when the queue dips further below its
//   average than the target leaves room for, or runs dry (an underrun: silence until the target is
//   queued again); after a minute without either it comes down slowly, but only as far as the stalls it
//   remembers allow: the worst dip or stall of each minute is kept for half an hour, so a stall like one
//   met in that time passes unheard, and only a new worst one may make an underrun. Never below `minFrames`;
// - the DAW's clock and the sound card's never run at quite the same speed. Instead of letting the
//   queue walk away, the player reads the stream a hair faster or slower (a resampling ratio within
//   ±0.2 %, changed gradually, band-limited interpolation), steered by the queue's average against the
//   target;
// - only when more than `maxFrames` pile up at once (an offline render, a tab woken from the
//   background) is the oldest audio skipped, back to the target; each such skip is counted.
//
// { type: "mark", id, at } messages stand at frame `at` of the link's stream (or, with `back`
// instead, that many frames before the end of what arrived before the mark). When the audio at a mark starts to play, the player posts
// { type: "heard", id, contextTime }, the context time at which that audio leaves the player. About ten times a second it posts its figures as { type: "stats", ... }.
// Where the "link" message brings shared memory for them (`reports`), both go there instead, and the
// player posts only a bare 0 to wake the page (see reportShared).

const maxRatioOffset = 0.002;        // ±0.2 %
const ratioSlewPerSecond = 0.01;    // how fast the ratio may change
const gainPerSecond = 0.5;           // ratio offset per second of queue error
const integralGain = 0.02;           // ratio offset per second² of accumulated error
const smoothingSeconds = 0.3;        // the queue's average
const dipWindowSeconds = 1;          // the queue's deepest dip is taken per window...
const dipHistoryWindows = 60;        // ...and the deepest of the last minute sets the target
const quietSeconds = 60;             // before the target may come down
const lowerPerSecond = 0.0005;       // seconds of target given up per second once it may come down
const memoryWindowSeconds = 60;      // the worst stall of each minute...
const memoryWindows = 30;            // ...is remembered for half an hour, and the target covers the worst
const coverFactor = 1.25;            // the delay that covers a stall: a quarter more than the stall...
const coverMarginSeconds = 0.004;    // ...and 4 ms

class QuilloryBridgePlayer extends AudioWorkletProcessor
{
    constructor (options)
    {
        super();
        const o = options.processorOptions || {};
        this.channels = o.channels === 1 ? 1 : 2;
        this.minFrames = Math.max (1, o.minFrames | 0);
        this.maxFrames = Math.max (this.minFrames * 2, o.maxFrames | 0);
        this.capacity = Math.max (this.maxFrames * 2 + 1024, o.capacityFrames | 0);
        // The target stays a quarter of maxFrames below it: room for the stream's bursts above the
        // target (a stall's audio arriving at once) before anything counts as piled up.
        this.highestTarget = Math.floor (this.maxFrames * 3 / 4);   // maxFrames >= 2 * minFrames
        this.target = Math.min (Math.max (this.minFrames, o.startFrames | 0), this.highestTarget);
        // How many frames the browser asks for at a time (its callback), as the client learned it from
        // the context's base latency; 0 when unknown.
        this.callbackFrames = Math.max (0, o.callbackFrames | 0);
        this.ring = new Float32Array (this.capacity * this.channels);

        this.reportEvery = Math.round (sampleRate / 10);
        this.settleFrames = Math.round (sampleRate * (o.settleMs ?? 1000) / 1000);
        this.dipHistory = [];
        this.deepestDip = 0;
        this.quietFrames = 0;    // frames played since the target last had to rise

        // The stalls met: the worst of each past minute ({ frames, at }, `at` on this player's own clock
        // of frames rendered) and of the current one. Like the target they outlive a link.
        this.clock = 0;
        this.memory = [];
        this.pastWorst = 0;      // the worst of the past minutes, found again once a minute
        this.pastWorstAt = 0;
        this.windowWorst = 0;
        this.windowWorstAt = 0;
        this.windowFrames = 0;

        // The ring shared with the link worker: read at the start of each quantum once the worker says
        // it writes there ({ type: "shared" }, after its last message).
        this.shared = false;
        this.sharedPositions = null;
        this.sharedFloats = null;
        this.sharedInts = null;
        this.sharedSlots = 0;
        // Where the player's figures and heard marks go instead of messages, on a page that gave it shared
        // memory for them ({ reports } in the "link" message; bridge-ring.js reads them): the page is then
        // only woken, with a bare number, which leaves no object behind on its thread.
        this.reportSeq = null;
        this.reportFields = null;
        this.heardRecords = null;
        this.heardWritten = 0;
        this.reset();

        const onMessage = (e) =>
        {
            const m = e.data;

            if (! m)
                return;

            if (m instanceof Float32Array)
                this.push (m);
            else if (m.type === "audio")
                this.push (m.samples, m.backlog === true);
            else if (m.type === "mark")
                this.addMark ({ at: Number.isFinite (m.at) ? m.at : this.received - Math.max (0, m.back | 0), id: m.id });
            else if (m.type === "reset")
                this.reset();
            else if (m.type === "shared" && this.sharedPositions)
                this.shared = true;
            else if (m.type === "link" && m.port)
            {
                m.port.onmessage = onMessage;
                this.shared = false;

                // The worker switches to the ring only once the player has it: a browser that cannot
                // hand shared memory to a worklet leaves the stream on messages.
                if (this.useRing (m.ring))
                    m.port.postMessage ({ type: "ring" });

                this.useReports (m.reports);
            }
        };

        this.port.onmessage = onMessage;
    }

    // The delay that covers a stall of `frames` at `rate`: what the target rises to when one is met, and
    // what it comes down to while the worst one remembered is that long. The one rule for it, which the
    // tests read too.
    static cover (frames, rate)
    {
        return frames * coverFactor + Math.round (rate * coverMarginSeconds);
    }

    // Maps the ring shared with the link worker; false where `buffer` is none that can be.
    useRing (buffer)
    {
        this.sharedPositions = this.sharedFloats = this.sharedInts = null;

        if (typeof SharedArrayBuffer !== "function" || ! (buffer instanceof SharedArrayBuffer))
            return false;

        const slots = (buffer.byteLength - ringHeaderBytes) / 4;

        if (! Number.isInteger (slots) || slots < 1024 || slots % recordSlots !== 0)
            return false;

        this.sharedPositions = new Int32Array (buffer, 0, 2);
        this.sharedFloats = new Float32Array (buffer, ringHeaderBytes, slots);
        this.sharedInts = new Int32Array (buffer, ringHeaderBytes, slots);
        this.sharedSlots = slots;
        return true;
    }

    // Maps the shared memory for the player's reports; where `buffer` is none that can be, they go in messages.
    useReports (buffer)
    {
        this.reportSeq = this.reportFields = this.heardRecords = null;

        if (typeof SharedArrayBuffer !== "function" || ! (buffer instanceof SharedArrayBuffer)
            || buffer.byteLength !== reportBytes)
            return false;

        this.reportSeq = new Int32Array (buffer, 0, 2);
        this.reportFields = new Float64Array (buffer, reportHeaderBytes, reportFieldCount);
        this.heardRecords = new Float64Array (buffer, reportHeaderBytes + reportFieldCount * 8, heardSlots * 2);
        this.heardWritten = Atomics.load (this.reportSeq, 1);
        return true;
    }

    // Takes what the link worker wrote into the shared ring since the last quantum, in its order: the
    // same as the messages it would have sent. Allocates nothing (but a mark, one per transport message).
    readRing ()
    {
        const positions = this.sharedPositions;
        const ints = this.sharedInts;
        const slots = this.sharedSlots;
        const write = Atomics.load (positions, 0);
        let read = Atomics.load (positions, 1);

        while (read !== write)
        {
            const kind = ints[read];
            const a = ints[read + 1];
            let length = recordSlots;

            if (kind === kindWrap)
            {
                read = 0;
                continue;
            }

            if (kind === kindAudio && a >= 0 && read + recordSlots + a <= slots)
            {
                this.push (this.sharedFloats, ints[read + 2] === 1, read + recordSlots, a);
                length += a;
            }
            else if (kind === kindReset)
                this.reset();
            else if (kind === kindMark)
                this.addMark ({ at: ints[read + 2] * markSplit + ints[read + 3], id: a });
            else if (kind === kindGap && a >= 0)
                this.gap (a, ints[read + 2] === 1);
            else
            {
                // Not a record the worker writes: whatever is left is not to be trusted.
                read = write;
                break;
            }

            read += Math.ceil (length / recordSlots) * recordSlots;

            if (read >= slots)
                read = 0;
        }

        Atomics.store (positions, 1, read);
    }

    // Stream audio that never reached the player. A backlog is no loss (only the newest of one plays).
    // Otherwise the shared ring was full: the player took no audio for longer than it holds, and what it
    // still queues is older than the gap. It goes too, counted as a skip, and playback starts again at
    // the target with the audio after the gap (nothing was learned about the stream's arrivals).
    gap (samples, backlog)
    {
        const frames = Math.floor (samples / this.channels);
        this.received += frames;
        this.consumed += frames;

        if (backlog || ! this.everStarted)
            return;

        this.skips++;
        this.dropped (frames);
        this.skip (this.count);
        this.started = false;
        this.dryFrames = 0;
    }

    // A new link: nothing queued and no figures. What the player learned about the stream's arrivals
    // (the target and the dips behind it) stays: it describes this computer more than the link.
    reset ()
    {
        this.readFrame = 0;      // ring index of the frame at the read head
        this.count = 0;          // frames queued from the read head on
        this.frac = 0;           // position between the read head and the frame after it
        // The interpolation reads frames behind the read head too: before this link's first frame they
        // are silence, not what the last link left in the ring.
        this.ring.fill (0, (this.capacity - sincBehind) * this.channels);
        this.started = false;
        this.everStarted = false;
        this.framesSinceStart = 0;   // frames played since the first start
        this.dryFrames = 0;          // frames of silence since the queue ran dry, until audio comes again
        this.arrivalQueue = 0;       // what was queued just after the last audio arrived
        this.stallQueue = 0;         // what the queue held when it last ran dry (below), and the target then
        this.stallTarget = 0;
        this.stallAverage = 0;       // ... and the queue's average just before it ran dry
        this.receivedWhenDry = 0;
        this.lastStall = null;       // the last underrun: { underrun (its number), frames: how long the
                                     // stream stopped coming, targetFrames: the target then,
                                     // queuedFrames: the queue's average just before it,
                                     // worstBeforeFrames: the worst stall remembered before it }
        this.worstBeforeStall = 0;   // the worst stall remembered when the last audio arrived: a stall's
                                     // own dip, remembered as it deepens, is not one met before it
        this.framesSinceAudio = 0;   // frames rendered since this link's first audio, before the first start

        this.ratio = 1;
        this.integral = 0;
        this.average = -1;       // smoothed queue, frames; < 0 until playback starts
        this.dipWindowMax = 0;
        this.dipWindowFrames = 0;

        this.largestPush = 0;    // the longest message of this link, frames
        this.received = 0;       // stream frames that arrived, and that left the queue (played or skipped)
        this.consumed = 0;
        this.marks = [];         // { at: stream frame, id }

        this.playedFrames = 0;
        this.underrunFrames = 0;
        this.underruns = 0;
        this.droppedFrames = 0;
        this.skips = 0;
        this.sumSquares = 0;
        this.peak = 0;
        this.levelFrames = 0;
        this.queueSum = 0;
        this.queueSamples = 0;
        this.framesSinceReport = 0;
    }

    // A backlog is audio that waited for the player to be ready (a worklet still loading, a context not
    // yet running): only the newest target's worth of it is worth playing, and the rest is no loss.
    // `samples` from `start`, `length` of them (the shared ring holds many blocks).
    push (samples, backlog = false, start = 0, length = samples?.length)
    {
        if (! (samples instanceof Float32Array))
            return;

        const ch = this.channels;
        let frames = Math.floor (length / ch);
        let offset = start;
        this.received += frames;

        // More than the ring holds: only the newest audio is kept.
        const room = this.capacity - 2;

        if (frames > room)
        {
            const skip = frames - room;
            this.dropped (skip);
            this.consumed += skip;
            offset += skip * ch;
            frames = room;
        }

        if (this.count + frames > room)
            this.skip (this.count + frames - room);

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
        this.arrivalQueue = this.count;

        if (this.dryFrames === 0)
            this.worstBeforeStall = this.worstRemembered();

        if (! backlog)
            this.largestPush = Math.max (this.largestPush, frames);

        if ((backlog || ! this.everStarted) && this.count > this.startLevel())
        {
            const before = this.droppedFrames;
            this.skip (this.count - this.startLevel());
            this.droppedFrames = before;
        }
    }

    // How much playback starts with. The first start waits for a callback's worth more than the
    // target: browsers ask for a few callbacks at once as their output starts. The excess is played
    // off by reading a little faster. After an underrun, playback resumes at the new target, which covers
    // the stall: the player is in silence anyway, and from there on a stall like it passes unheard.
    startLevel ()
    {
        return this.everStarted ? this.target : this.target + this.callbackFrames;
    }

    // Counts frames that were lost. What piled up before the very first start is no loss: playback
    // simply starts with the newest audio.
    dropped (frames)
    {
        if (this.everStarted)
            this.droppedFrames += frames;
    }

    skip (frames)
    {
        frames = Math.min (Math.floor (frames), this.count);

        if (frames <= 0)
            return;

        // The skipped frames stay in the ring behind the new read head: the interpolation reads them as
        // what came before it, the stream itself. (A queue that filled the ring up to there is more than
        // maxFrames, and is skipped far past them before it plays.)
        this.readFrame = (this.readFrame + frames) % this.capacity;
        this.count -= frames;
        this.consumed += frames;
        this.frac = 0;
        this.dropped (frames);
    }

    // The frame `ahead` frames after the read head (0 = the read head), left or right.
    at (ahead, right)
    {
        let i = this.readFrame + ahead;

        if (i >= this.capacity)
            i -= this.capacity;

        return this.ring[i * this.channels + (right && this.channels === 2 ? 1 : 0)];
    }

    process (inputs, outputs)
    {
        const out = outputs[0];
        const left = out[0];
        const right = out.length > 1 ? out[1] : null;
        const n = left.length;
        const seconds = n / sampleRate;
        this.passTime (n);

        if (this.shared)
            this.readRing();

        if (! this.everStarted && this.count > 0)
        {
            // Before the first start the queue's dips can only be foreseen: it fills a message at a
            // time and empties a callback at a time, and its average lies between the two.
            const foreseen = Math.ceil (QuilloryBridgePlayer.cover ((this.largestPush + this.callbackFrames) / 2, sampleRate));

            if (foreseen > this.target)
                this.target = Math.min (this.highestTarget, foreseen);
        }

        if (! this.everStarted && this.received > 0)
            this.framesSinceAudio += n;

        // Dry after an underrun: once audio comes again (counted by arrivals: up to sincAhead frames may
        // still be queued, as the interpolation reads that many ahead), the stall it stood for is known
        // (what the queue held before it, and the silence since), and the target must cover one like it.
        if (this.dryFrames > 0)
        {
            if (this.received > this.receivedWhenDry)
            {
                const stall = this.stallQueue + this.dryFrames;
                this.lastStall = { underrun: this.underruns, frames: stall, targetFrames: this.stallTarget,
                                   queuedFrames: this.stallAverage,
                                   worstBeforeFrames: this.worstBeforeStall };
                this.remember (stall);
                this.raiseTarget (QuilloryBridgePlayer.cover (stall, sampleRate));
                this.dryFrames = 0;
            }
            else
            {
                this.dryFrames += n;
            }
        }

        // The very first start also waits for the link to have run a second: a page, its worker and
        // its worklet starting up hold the stream up now and then in their first moments.
        if (! this.started && this.count >= Math.max (1, this.startLevel())
            && (this.everStarted || this.framesSinceAudio >= this.settleFrames))
        {
            this.started = true;

            this.everStarted = true;

            if (this.average < 0)
                this.average = this.count;
        }

        // In the first second of playing, the stream too may still come in bursts (the page and its
        // worker starting up): what piles up beyond the target then belongs to the start, and goes.
        if (this.started && this.framesSinceStart < sampleRate
            && this.count > this.target + this.callbackFrames + this.largestPush)
        {
            const before = this.droppedFrames;
            this.skip (Math.floor (this.count - this.target));
            this.droppedFrames = before;
        }

        // More piled up since the last quantum than the delay may ever be (all messages that arrived
        // meanwhile are in): back to the target.
        if (this.started && this.count > this.maxFrames)
        {
            this.skips++;
            this.skip (Math.floor (this.count - this.target));
        }

        let played = 0;

        if (this.started)
        {
            played = this.render (left, right, n);
            this.playedFrames += played;
            this.framesSinceStart += played;
            this.levelFrames += played;

            if (played < n)
            {
                // Ran dry: silence until audio comes again (what was late mostly follows at once), and
                // then until a new target that covers the stall is queued.
                this.started = false;
                this.underruns++;
                this.underrunFrames += n - played;
                this.stallTarget = this.target;
                this.stallAverage = Math.max (0, this.average);
                // What the queue held before it ran dry: what the last audio left queued, or its average
                // where that was more. A browser whose audio thread was held up and then catches up
                // (Firefox renders a few callbacks back to back) drains the queue faster than audio comes,
                // with arrivals on time: the queue had to bridge all it held, not just the last arrival's.
                this.stallQueue = Math.max (this.arrivalQueue, this.stallAverage);
                this.receivedWhenDry = this.received;
                this.dryFrames = n - played;
                this.raiseTarget (this.target + Math.max (this.deepestDip, Math.round (sampleRate * 0.01)));
                this.ratio = 1;
                this.integral = 0;
            }
            else
            {
                this.steer (seconds, n);
            }
        }

        for (let i = played; i < n; ++i)
        {
            left[i] = 0;

            if (right)
                right[i] = 0;
        }

        if (this.marks.length > 0)
            this.passMarks (played);

        this.queueSum += this.count - this.frac;
        this.queueSamples++;
        this.framesSinceReport += n;

        if (this.framesSinceReport >= this.reportEvery)
            this.report (left);

        return true;
    }

    // Plays n frames from the queue at the current ratio; returns how many it could play. Between two
    // frames it plays the stream's band-limited signal (see sincTable), from the sincAhead frames after the
    // read head and the sincBehind frames before it. The kernel is centred on the read position: a frame
    // leaves as the read head passes it, as in the plain copy, and marks need no correction.
    render (left, right, n)
    {
        const stereo = this.channels === 2;
        const ch = this.channels;
        const ring = this.ring;
        const end = this.capacity * ch;
        const ratio = this.ratio;

        for (let i = 0; i < n; ++i)
        {
            let l = 0, r = 0;

            if (this.frac === 0 && ratio === 1)
            {
                if (this.count < 1)
                    return i;

                l = this.at (0, false);
                r = stereo ? this.at (0, true) : l;
            }
            else
            {
                if (this.count <= sincAhead)
                    return i;

                // The table's two rows either side of the read position, mixed linearly.
                const phase = this.frac * sincPhases;
                const row = phase | 0;
                const u = phase - row;
                let s = (this.readFrame - sincBehind) * ch;

                if (s < 0)
                    s += end;

                const first = row * sincRow, last = first + sincRow;

                if (stereo)
                {
                    for (let k = first; k < last; k += 2)
                    {
                        const w = sincTable[k] + u * sincTable[k + 1];
                        l += w * ring[s];
                        r += w * ring[s + 1];
                        s += 2;

                        if (s === end)
                            s = 0;
                    }
                }
                else
                {
                    for (let k = first; k < last; k += 2)
                    {
                        l += (sincTable[k] + u * sincTable[k + 1]) * ring[s];

                        if (++s === end)
                            s = 0;
                    }

                    r = l;
                }
            }

            left[i] = l;

            if (right)
                right[i] = r;

            this.sumSquares += l * l + r * r;
            const m = Math.max (Math.abs (l), Math.abs (r));

            if (m > this.peak)
                this.peak = m;

            this.frac += ratio;

            while (this.frac >= 1)
            {
                this.frac -= 1;

                if (++this.readFrame === this.capacity)
                    this.readFrame = 0;

                this.count--;
                this.consumed++;
            }

            // A ratio of exactly 1 may land on a whole frame again: play it as it is from there on.
            if (this.frac < 1e-9)
                this.frac = 0;
        }

        return n;
    }

    // Follows the queue's average and dips, moves the target and sets the next quantum's ratio.
    steer (seconds, n)
    {
        const queued = this.count - this.frac;
        const k = 1 - Math.exp (-seconds / smoothingSeconds);
        this.average += (queued - this.average) * k;

        // How far the queue falls below its average: arrivals come in bursts, and so do the browser's
        // calls of process(); the target must leave room for the deepest such dip.
        const dip = this.average - queued;

        if (dip > this.dipWindowMax)
            this.dipWindowMax = dip;

        this.remember (dip);

        if (dip > this.deepestDip)
        {
            this.deepestDip = dip;

            const cover = QuilloryBridgePlayer.cover (dip, sampleRate);

            if (cover > this.target)
                this.raiseTarget (cover);
        }

        this.dipWindowFrames += n;

        if (this.dipWindowFrames >= sampleRate * dipWindowSeconds)
        {
            this.dipHistory.push (Math.max (0, this.dipWindowMax));

            if (this.dipHistory.length > dipHistoryWindows)
                this.dipHistory.shift();

            this.deepestDip = Math.max (...this.dipHistory);
            this.dipWindowMax = 0;
            this.dipWindowFrames = 0;
        }

        this.quietFrames += n;

        if (this.quietFrames >= sampleRate * quietSeconds)
        {
            const worst = Math.max (this.deepestDip, this.worstRemembered());
            const wanted = Math.max (this.minFrames, Math.ceil (QuilloryBridgePlayer.cover (worst, sampleRate)));

            if (wanted < this.target)
                this.target = Math.max (wanted, this.target - lowerPerSecond * sampleRate * seconds);
        }

        // The ratio: faster while the queue is above its target, slower below; within ±0.2 % and
        // changed by at most ratioSlewPerSecond a second.
        const error = (this.average - this.target) / sampleRate;
        this.integral = Math.max (-0.1, Math.min (0.1, this.integral + error * seconds));
        const wantedRatio = 1 + Math.max (-maxRatioOffset, Math.min (maxRatioOffset,
                                          gainPerSecond * error + integralGain * this.integral));
        const step = ratioSlewPerSecond * seconds;
        this.ratio += Math.max (-step, Math.min (step, wantedRatio - this.ratio));
    }

    // Keeps a stall (or a dip of the queue below its average, a stall the target covered) in the memory.
    remember (frames)
    {
        if (frames > this.windowWorst)
        {
            this.windowWorst = frames;
            this.windowWorstAt = this.clock;
        }
    }

    // The worst stall of the last half hour, in frames (called on every arrival: no allocation).
    worstRemembered ()
    {
        return Math.max (this.pastWorst, this.windowWorst);
    }

    // The player's clock moves on with every quantum, playing or not; a minute's worst goes into the
    // memory at its end, and the oldest minute leaves it.
    passTime (n)
    {
        this.clock += n;
        this.windowFrames += n;

        if (this.windowFrames >= sampleRate * memoryWindowSeconds)
        {
            if (this.windowWorst > 0)
                this.memory.push ({ frames: this.windowWorst, at: this.windowWorstAt });

            while (this.memory.length > 0 && this.memory[0].at <= this.clock - sampleRate * memoryWindowSeconds * memoryWindows)
                this.memory.shift();

            this.pastWorst = 0;
            this.pastWorstAt = 0;

            for (const m of this.memory)
            {
                if (m.frames > this.pastWorst)
                {
                    this.pastWorst = m.frames;
                    this.pastWorstAt = m.at;
                }
            }

            this.windowWorst = 0;
            this.windowWorstAt = 0;
            this.windowFrames = 0;
        }
    }

    raiseTarget (frames)
    {
        this.target = Math.min (this.highestTarget, Math.max (this.target, Math.ceil (frames)));
        this.quietFrames = 0;
    }

    // Marks are kept in the order of their frames (a message may name a frame before one that came earlier).
    addMark (mark)
    {
        let i = this.marks.length;

        while (i > 0 && this.marks[i - 1].at > mark.at)
            --i;

        this.marks.splice (i, 0, mark);
    }

    // Marks whose audio started to play in this quantum (or was skipped) are heard now.
    passMarks (played)
    {
        const playedUpTo = this.consumed;

        while (this.marks.length > 0 && this.marks[0].at <= playedUpTo)
        {
            const mark = this.marks.shift();
            // The stream frame of the mark left the player at about this offset into the quantum.
            const behind = Math.max (0, Math.min (played, (playedUpTo - mark.at) / this.ratio));
            const offset = Math.max (0, played - behind);
            const contextTime = currentTime + offset / sampleRate;

            if (this.heardRecords === null)
            {
                this.port.postMessage ({ type: "heard", id: mark.id, contextTime });
                continue;
            }

            const slot = (this.heardWritten & (heardSlots - 1)) * 2;
            this.heardRecords[slot] = mark.id;
            this.heardRecords[slot + 1] = contextTime;
            this.heardWritten = (this.heardWritten + 1) | 0;
            Atomics.store (this.reportSeq, 1, this.heardWritten);
            this.port.postMessage (0);
        }
    }

    // What the target is made of: the worst stall remembered (0: none) and how long ago it was met.
    get worstStallFrames ()
    {
        return Math.max (this.pastWorst, this.windowWorst);
    }

    get worstStallSecondsAgo ()
    {
        const at = this.pastWorst > this.windowWorst ? this.pastWorstAt : this.windowWorstAt;
        return this.worstStallFrames > 0 ? (this.clock - at) / sampleRate : 0;
    }

    report (left)
    {
        this.framesSinceReport = 0;
        const rms = this.levelFrames > 0 ? Math.sqrt (this.sumSquares / (this.levelFrames * 2)) : 0;
        const bufferedFrames = this.queueSamples > 0 ? this.queueSum / this.queueSamples : this.count;

        if (this.reportFields !== null)
            this.reportShared (bufferedFrames, rms, left[0]);
        else
        {
            this.port.postMessage ({
                type: "stats",
                bufferedFrames,
                targetFrames: this.target,
                jitterFrames: this.deepestDip,
                ratio: this.ratio,
                playedFrames: this.playedFrames,
                underruns: this.underruns,
                underrunFrames: this.underrunFrames,
                droppedFrames: this.droppedFrames,
                skips: this.skips,
                lastStall: this.lastStall,
                path: this.shared ? "shared" : "messages",
                worstStallFrames: this.worstStallFrames,
                worstStallSecondsAgo: this.worstStallSecondsAgo,
                rms,
                peak: this.peak,
                // The first frame of the last quantum as it left the player, with its context time and the
                // wall clock, for figures of the delay (the host's counter signal tells which frame it was).
                probeValue: left[0],
                probeContextTime: currentTime,
                probeWallMs: Date.now(),
            });
        }

        this.sumSquares = 0;
        this.peak = 0;
        this.levelFrames = 0;
        this.queueSum = 0;
        this.queueSamples = 0;
    }

    // The same figures written into shared memory, in the order of reportFieldNames (bridge-ring.js), between
    // two steps of a sequence number that the page reads before and after them; nothing is allocated.
    reportShared (bufferedFrames, rms, probeValue)
    {
        const f = this.reportFields;
        const stall = this.lastStall;
        const seq = Atomics.load (this.reportSeq, 0);
        Atomics.store (this.reportSeq, 0, (seq + 1) | 0);
        f[0] = bufferedFrames;
        f[1] = this.target;
        f[2] = this.deepestDip;
        f[3] = this.ratio;
        f[4] = this.playedFrames;
        f[5] = this.underruns;
        f[6] = this.underrunFrames;
        f[7] = this.droppedFrames;
        f[8] = this.skips;
        f[9] = stall ? stall.underrun : NaN;
        f[10] = stall ? stall.frames : NaN;
        f[11] = stall ? stall.targetFrames : NaN;
        f[12] = stall ? stall.queuedFrames : NaN;
        f[13] = stall ? stall.worstBeforeFrames : NaN;
        f[14] = this.shared ? 1 : 0;
        f[15] = this.worstStallFrames;
        f[16] = this.worstStallSecondsAgo;
        f[17] = rms;
        f[18] = this.peak;
        f[19] = probeValue;
        f[20] = currentTime;
        f[21] = Date.now();
        Atomics.store (this.reportSeq, 0, (seq + 2) | 0);
        this.port.postMessage (0);
    }
}

// The layout of the shared memory for the player's reports, as bridge-ring.js reads it: two Int32 (the
// report's sequence number, odd while one is written, and the count of heard marks written), the
// figures as Float64, then the heard marks, a ring of [id, contextTime].
const reportHeaderBytes = 8;
const reportFieldCount = 22;
const heardSlots = 64;    // a power of two
const reportBytes = reportHeaderBytes + reportFieldCount * 8 + heardSlots * 16;

// The shared ring's layout, as bridge-ring.js writes it.
const ringHeaderBytes = 8;
const recordSlots = 4;
const markSplit = 2 ** 30;
const kindAudio = 1, kindReset = 2, kindMark = 3, kindGap = 4, kindWrap = 5;

// The resampler's kernel: a sinc cut off at half the stream's rate under a Kaiser window (beta 12),
// sincTaps frames wide, tabulated at sincPhases read positions between two frames, in units of the rate
// (the same at any sampleRate). Each row holds, per tap, its weight and the difference to the next
// row's, for the linear mix between rows; each row is scaled to a gain of exactly 1 at DC. Row 0 is the
// frame itself (1, and exactly 0 at the other frames), so the filter at a whole frame plays it unchanged.
// Up to 0.42 of the rate (20 kHz at 48 kHz) the gain is flat within 0.001 dB; at a ratio near 1 the
// images fold back next to the tone and stay over 110 dB below it (tests/web/resampler.test.mjs).
const sincAhead = 24;                        // frames read after the read head...
const sincBehind = sincAhead - 1;            // ...and before it
const sincTaps = sincAhead + sincBehind + 1;
const sincPhases = 512;
const sincRow = sincTaps * 2;
const sincTable = makeSincTable (12);

function makeSincTable (beta)
{
    const rows = new Float64Array ((sincPhases + 1) * sincTaps);

    for (let p = 0; p <= sincPhases; ++p)
    {
        let sum = 0;

        for (let j = 0; j < sincTaps; ++j)
        {
            const x = j - sincBehind - p / sincPhases;        // frames from the read position
            const sinc = x === 0 ? 1 : Number.isInteger (x) ? 0 : Math.sin (Math.PI * x) / (Math.PI * x);
            const edge = x / sincAhead;
            const v = sinc * besselI0 (beta * Math.sqrt (Math.max (0, 1 - edge * edge)));
            rows[p * sincTaps + j] = v;
            sum += v;
        }

        for (let j = 0; j < sincTaps; ++j)
            rows[p * sincTaps + j] /= sum;
    }

    const table = new Float32Array (sincPhases * sincRow);

    for (let p = 0; p < sincPhases; ++p)
    {
        for (let j = 0; j < sincTaps; ++j)
        {
            const v = rows[p * sincTaps + j];
            table[p * sincRow + 2 * j] = v;
            table[p * sincRow + 2 * j + 1] = rows[(p + 1) * sincTaps + j] - v;
        }
    }

    return table;
}

function besselI0 (x)
{
    let sum = 1, term = 1;

    for (let k = 1; term > sum * 1e-17; ++k)
    {
        term *= (x * x / 4) / (k * k);
        sum += term;
    }

    return sum;
}

registerProcessor ("quillory-bridge-player", QuilloryBridgePlayer);
