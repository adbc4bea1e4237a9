// Shared pieces of the tests that carry the DAW's audio to a far page at music quality: the stereo test
// file the host program plays, and the measurement of its tones in a page.
//
// The file: left 1 kHz, right 2.5 kHz (both -12 dBFS), 15 kHz and 19 kHz at -24 dBFS in both channels,
// for `toneSeconds`, then `silenceSeconds` of digital silence; the host program loops it. Each tone has a
// whole number of cycles in a second, and the tones fade in and out over 5 ms, so the loop has no click
// and the silence is silence.
//
// In a page (installMusicHelpers (page) first), window.qvMusic offers:
//   record (context, node)     a recorder of a node's two channels (a worklet; mono is upmixed to both):
//                              { stop () } -> { rate, channels: [left, right], startTime (context time of
//                              the first frame), clock ([{ contextTime, performanceTime }] every 100 ms:
//                              when the output plays what the context makes at a time) }
//   heardAt (recording, seconds)   when the output played a moment of the recording (performance.now())
//   renderedAt (recording, seconds)    when the page's graph rendered it (performance.now())
//   recordBridge (bridge)      the bridge's own stream (its `audio` event), deinterleaved the same way,
//                              with `arrivals` ({ frame, at: performance.now() }) for its timing; peek ()
//                              gives what came so far
//   toneLevels (recording, tones, { from, to, windowSeconds, searchHz })
//                              the level of each tone (dBFS, a sine's peak) in each channel, the median of
//                              Hann windows between `from` and `to` (seconds into the recording), each read
//                              from the energy within searchHz of the tone (a number, or a function of the
//                              tone's frequency): see toneLevel
//   stretches (recording)      where the tones play: [{ start, end, open (still playing at the end),
//                              dropouts (short gaps inside) }] in seconds, from the level
//   recordings are kept in the page (window.qvMusic.kept[name]) so that only figures leave it.

import { writeFile } from "node:fs/promises";

/** The tones of the music file: the channel each plays in ("left", "right" or "both") and its level. */
export const musicTones = [
    { hz: 1000, db: -12, channel: "left" },
    { hz: 2500, db: -12, channel: "right" },
    { hz: 15000, db: -24, channel: "both" },
    { hz: 19000, db: -24, channel: "both" },
];

/** Tones across the band, for the player's own response: all at -24 dBFS in both channels. */
export const bandTones = [100, 1000, 15000, 19000, 20000].map ((hz) => ({ hz, db: -24, channel: "both" }));

/**
 * Writes a stereo 24-bit WAV of `tones` for `toneSeconds` followed by `silenceSeconds` of silence (both
 * whole seconds, so every whole-hertz tone has whole cycles and the loop joins without a click). Returns
 * what it wrote: { file, rate, toneSeconds, silenceSeconds, periodSeconds, tones }.
 */
export async function writeMusicWav (file, { rate = 48000, toneSeconds = 7, silenceSeconds = 3, tones = musicTones } = {})
{
    const toneFrames = Math.round (toneSeconds * rate);
    const frames = toneFrames + Math.round (silenceSeconds * rate);
    const fadeFrames = Math.round (0.005 * rate);
    const bytesPerFrame = 6;
    const data = Buffer.alloc (frames * bytesPerFrame);
    const full = 8388607;

    for (let i = 0; i < toneFrames; ++i)
    {
        // A raised-cosine fade at both ends of the tones, where silence follows (without, the loop joins
        // whole cycles).
        const edge = Math.min (i, toneFrames - 1 - i);
        const fade = edge >= fadeFrames || silenceSeconds === 0 ? 1 : 0.5 - 0.5 * Math.cos (Math.PI * edge / fadeFrames);
        let left = 0, right = 0;

        for (const tone of tones)
        {
            const v = Math.pow (10, tone.db / 20) * Math.sin (2 * Math.PI * tone.hz * i / rate);

            if (tone.channel !== "right")
                left += v;
            if (tone.channel !== "left")
                right += v;
        }

        data.writeIntLE (Math.round (Math.max (-1, Math.min (1, left * fade)) * full), i * bytesPerFrame, 3);
        data.writeIntLE (Math.round (Math.max (-1, Math.min (1, right * fade)) * full), i * bytesPerFrame + 3, 3);
    }

    const header = Buffer.alloc (44);
    header.write ("RIFF", 0, "ascii");
    header.writeUInt32LE (36 + data.length, 4);
    header.write ("WAVE", 8, "ascii");
    header.write ("fmt ", 12, "ascii");
    header.writeUInt32LE (16, 16);
    header.writeUInt16LE (1, 20);                       // PCM
    header.writeUInt16LE (2, 22);                       // channels
    header.writeUInt32LE (rate, 24);
    header.writeUInt32LE (rate * bytesPerFrame, 28);
    header.writeUInt16LE (bytesPerFrame, 32);
    header.writeUInt16LE (24, 34);
    header.write ("data", 36, "ascii");
    header.writeUInt32LE (data.length, 40);
    await writeFile (file, Buffer.concat ([header, data]));

    return { file, rate, toneSeconds, silenceSeconds, periodSeconds: toneSeconds + silenceSeconds, tones };
}

/**
 * The level (dBFS of a sine's peak) of a tone near `hz` in samples[start .. start + length), from the energy
 * of the DFT bins (Hann window) within `searchHz` of `hz` and the window's main lobe beyond: a tone that
 * the reader's ratio moves, or that moves while the window lasts (a ratio that follows the clocks, a
 * jitter buffer that stretches time), reads at its level all the same, where a single bin or the highest
 * peak would read it low. `hz` in the result is the strongest bin's. Self-contained: the pages get its
 * source.
 */
export function toneLevel (samples, rate, hz, start, length, searchHz = 25)
{
    const window = new Float32Array (length);
    let windowPower = 0;

    for (let i = 0; i < length; ++i)
    {
        window[i] = 0.5 - 0.5 * Math.cos (2 * Math.PI * (i + 0.5) / length);
        windowPower += window[i] * window[i];
    }

    // |X(f)|² of the windowed samples; the phasor turns by a fixed step, renormalised now and then.
    const power = (f) =>
    {
        const step = 2 * Math.PI * f / rate;
        const c = Math.cos (step), s = Math.sin (step);
        let re = 0, im = 0, pr = 1, pi = 0;

        for (let i = 0; i < length; ++i)
        {
            const v = samples[start + i] * window[i];
            re += v * pr;
            im -= v * pi;
            const nr = pr * c - pi * s;
            pi = pr * s + pi * c;
            pr = nr;

            if ((i & 1023) === 1023)
            {
                const m = Math.hypot (pr, pi);
                pr /= m;
                pi /= m;
            }
        }

        return re * re + im * im;
    };

    // Parseval: the bins of one side hold half of length · Σ(x·w)², and a sine of peak A has a mean
    // square of A²/2, so A² = 4 · energy / (length · Σw²).
    const bin = rate / length;
    let energy = 0, best = hz, bestPower = -1;

    for (let k = Math.max (1, Math.ceil ((hz - searchHz) / bin) - 2); k <= Math.floor ((hz + searchHz) / bin) + 2; ++k)
    {
        const p = power (k * bin);
        energy += p;

        if (p > bestPower)
        {
            bestPower = p;
            best = k * bin;
        }
    }

    const amplitude = Math.sqrt (4 * energy / (length * windowPower));
    return { db: amplitude > 0 ? 20 * Math.log10 (amplitude) : -Infinity, hz: best };
}

// Runs in the page (its source is sent there): window.qvMusic.
function pageHelpers (toneLevel)
{
    const processor = `
        registerProcessor ("qv-recorder", class extends AudioWorkletProcessor
        {
            constructor () { super(); this.left = []; this.right = []; this.frames = 0; this.first = null;
                             this.port.onmessage = () => { this.flush(); this.port.postMessage ({ done: true }); this.stopped = true; }; }
            flush ()
            {
                if (this.left.length)
                    this.port.postMessage ({ left: this.left, right: this.right, first: this.first });
                this.left = []; this.right = []; this.first = null;
            }
            process (inputs)
            {
                if (this.stopped)
                    return false;
                const input = inputs[0];
                const frames = input.length ? input[0].length : 128;
                const left = input.length ? input[0].slice() : new Float32Array (frames);
                const right = input.length > 1 ? input[1].slice() : left.slice();
                if (this.first === null)
                    this.first = currentTime;
                this.left.push (left);
                this.right.push (right);
                if (this.left.length >= 32)
                    this.flush();
                return true;
            }
        });`;
    const moduleUrl = URL.createObjectURL (new Blob ([processor], { type: "text/javascript" }));
    const loaded = new WeakMap();
    const concat = (parts) =>
    {
        const out = new Float32Array (parts.reduce ((n, p) => n + p.length, 0));
        let at = 0;
        for (const p of parts)
        {
            out.set (p, at);
            at += p.length;
        }
        return out;
    };

    const helpers = {
        kept: {},
        toneLevel,

        async record (context, node)
        {
            if (! loaded.has (context))
                loaded.set (context, context.audioWorklet.addModule (moduleUrl));
            await loaded.get (context);

            const recorder = new AudioWorkletNode (context, "qv-recorder", {
                numberOfInputs: 1, numberOfOutputs: 0, channelCount: 2, channelCountMode: "explicit",
                channelInterpretation: "speakers" });
            const left = [], right = [];
            let startTime = null, done;
            const finished = new Promise ((r) => { done = r; });
            recorder.port.onmessage = (e) =>
            {
                if (e.data.done)
                    return done();
                startTime ??= e.data.first;
                left.push (...e.data.left);
                right.push (...e.data.right);
            };
            node.connect (recorder);

            // The context's clock against performance.now() at the output, every 100 ms: from the output
            // timestamp where the browser gives one (not Firefox: reading it there can hang the page),
            // else from currentTime and the base latency.
            const clock = [];
            const readClock = () =>
            {
                const stamp = typeof context.getOutputTimestamp === "function" && ! /Firefox\//.test (navigator.userAgent)
                            ? context.getOutputTimestamp() : null;
                const now = performance.now(), current = context.currentTime;
                clock.push (stamp && stamp.performanceTime > 0
                    ? { contextTime: stamp.contextTime, performanceTime: stamp.performanceTime, current, now }
                    : { contextTime: current, performanceTime: now + 1000 * (context.baseLatency || 0), current, now });
            };
            readClock();
            const clockTimer = setInterval (readClock, 100);

            return {
                stop: async () =>
                {
                    clearInterval (clockTimer);
                    recorder.port.postMessage ("stop");
                    await finished;
                    node.disconnect (recorder);
                    return { rate: context.sampleRate, startTime, clock, channels: [concat (left), concat (right)] };
                },
            };
        },

        recordBridge (bridge)
        {
            const left = [], right = [], arrivals = [];
            let frames = 0;
            const onAudio = (e) =>
            {
                const { samples } = e.detail;
                const n = samples.length / 2;
                const l = new Float32Array (n), r = new Float32Array (n);
                for (let i = 0; i < n; ++i)
                {
                    l[i] = samples[2 * i];
                    r[i] = samples[2 * i + 1];
                }
                left.push (l);
                right.push (r);
                arrivals.push ({ frame: frames, at: performance.now() });
                frames += n;
            };
            bridge.addEventListener ("audio", onAudio);

            return {
                // What came so far, without stopping.
                peek: () => ({ rate: bridge.sampleRate, arrivals, channels: [concat (left), concat (right)] }),
                stop: async () =>
                {
                    bridge.removeEventListener ("audio", onAudio);
                    return { rate: bridge.sampleRate, arrivals, channels: [concat (left), concat (right)] };
                },
            };
        },

        heardAt (recording, seconds)
        {
            return this.onClock (recording, seconds, "contextTime", "performanceTime");
        },

        // When the graph rendered a moment of the recording (performance.now()), before the output.
        renderedAt (recording, seconds)
        {
            return this.onClock (recording, seconds, "current", "now");
        },

        // A moment of the recording on the page's clock, from the reading of the recording's clock nearest
        // to it: `context` names the reading's context time, `page` its performance.now().
        onClock (recording, seconds, context, page)
        {
            const t = recording.startTime + seconds;
            let near = recording.clock[0];
            for (const c of recording.clock)
                if (Math.abs (c[context] - t) < Math.abs (near[context] - t))
                    near = c;
            return near[page] + (t - near[context]) * 1000;
        },

        // Where the tones play: runs of 10 ms blocks whose level is within 20 dB of the loudest block; a
        // dropout shorter than `bridgeMs` (an underrun on the way) does not end a run.
        stretches (recording, { bridgeMs = 300 } = {})
        {
            const [left, right] = recording.channels;
            const block = Math.round (recording.rate / 100);
            const levels = [];

            for (let i = 0; i + block <= left.length; i += block)
            {
                let p = 0;
                for (let j = i; j < i + block; ++j)
                    p += left[j] * left[j] + right[j] * right[j];
                levels.push (p / block);
            }

            const loudest = Math.max (...levels);
            const runs = [];
            let start = null;

            levels.forEach ((p, k) =>
            {
                const on = p > loudest / 100;
                if (on && start === null)
                    start = k;
                if (! on && start !== null)
                {
                    runs.push ({ start: start / 100, end: k / 100 });
                    start = null;
                }
            });

            if (start !== null)
                runs.push ({ start: start / 100, end: levels.length / 100, open: true });

            const joined = [];
            for (const run of runs)
            {
                const last = joined.at (-1);
                if (last && run.start - last.end < bridgeMs / 1000)
                {
                    last.end = run.end;
                    last.open = run.open;
                    last.dropouts = (last.dropouts ?? 0) + 1;
                }
                else
                {
                    joined.push ({ ...run });
                }
            }

            return joined;
        },

        toneLevels (recording, tones, { from, to, windowSeconds = 0.5, searchHz = 25 })
        {
            const { rate, channels } = recording;
            const length = Math.round (windowSeconds * rate);
            const starts = [];

            for (let s = Math.round (from * rate); s + length <= Math.min (Math.round (to * rate), channels[0].length); s += length)
                starts.push (s);

            return tones.map ((tone) =>
            {
                const per = channels.map ((samples) =>
                {
                    const search = typeof searchHz === "function" ? searchHz (tone.hz) : searchHz;
                    const readings = starts.map ((s) => toneLevel (samples, rate, tone.hz, s, length, search).db);
                    const sorted = [...readings].sort ((a, b) => a - b);
                    return { median: sorted[sorted.length >> 1], min: sorted[0], max: sorted.at (-1), windows: readings.length };
                });
                return { hz: tone.hz, left: per[0], right: per[1] };
            });
        },
    };

    return helpers;
}

/** Installs window.qvMusic in a page (a Playwright page or lib.mjs's Firefox page). */
export async function installMusicHelpers (page)
{
    const source = `(${pageHelpers.toString()}) (${toneLevel.toString()})`;
    await page.evaluate ((source) => { window.qvMusic = (0, eval) (source); return true; }, source);
}
