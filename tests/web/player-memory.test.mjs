// The player's memory of stalls, over hours of simulated audio: a stall no longer than one it met in the
// last half hour passes without an underrun, a new worst one may make one (and only one), and the target
// comes down only once the memory has let the stalls go.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { simulate } from "./player-harness.mjs";

const rate = 48000;
const block = 512;
const callbackFrames = 256;
const ms = (frames) => frames * 1000 / rate;
// What plays doesn't matter here: a constant, mono stream keeps an hour to seconds.
const signal = () => 0.25;
const channels = 1;

// Arrivals stop for `stallMs` at each of `stalls` (seconds of the stream), otherwise a millisecond late:
// a block made during a stall arrives at its end, as a host that delivers one block late and catches up.
function stallsAt (stalls)
{
    return (i) =>
    {
        const t = i * block / rate;
        for (const [at, stallMs] of stalls)
            if (t >= at && t < at + stallMs / 1000)
                return 1 + stallMs - (t - at) * 1000;
        return 1;
    };
}

const every = (periodS, stallMs, untilS, fromS = periodS) =>
    Array.from ({ length: Math.max (0, Math.floor ((untilS - fromS) / periodS) + 1) }, (_, k) => [fromS + k * periodS, stallMs]);

// Each distinct underrun the reports name, once audio came again: { underrun, stallMs, worstBeforeMs }.
function underrunsOf (reports)
{
    const seen = new Map();
    for (const r of reports)
        if (r.lastStall && ! seen.has (r.lastStall.underrun))
            seen.set (r.lastStall.underrun, { underrun: r.lastStall.underrun, stallMs: ms (r.lastStall.frames),
                                              worstBeforeMs: ms (r.lastStall.worstBeforeFrames) });
    return [...seen.values()];
}

const at = (reports, s) => reports.findLast ((r) => r.probeContextTime <= s);

describe ("player memory of stalls", () =>
{
    it ("meets a 40 ms stall every 75 s for an hour with one underrun, the first", () =>
    {
        const { reports, last } = simulate ({ seconds: 3600, block, callbackFrames, signal, channels, speed: 0.9995,
                                              delayMs: stallsAt (every (75, 40, 3600)) });

        assert.equal (last.underruns, 1, `underruns: ${JSON.stringify (underrunsOf (reports))}`);
        assert.equal (last.lastStall.underrun, 1);
        assert.ok (ms (last.lastStall.frames) > 35 && ms (last.lastStall.frames) < 50, `stall ${ms (last.lastStall.frames)} ms`);
        // The memory names such a stall within its half hour, and the delay at the end is what covers it.
        assert.ok (ms (last.worstStallFrames) >= 35 && last.worstStallSecondsAgo <= 31 * 60,
                   `worst ${ms (last.worstStallFrames)} ms, ${last.worstStallSecondsAgo} s ago`);
        const limit = 40 + ms (callbackFrames) + 15;
        assert.ok (ms (last.bufferedFrames) <= limit, `delay ${ms (last.bufferedFrames)} ms at the end, at most ${limit} ms`);
        assert.equal (last.droppedFrames, 0);
    });

    it ("makes one more underrun for a worse stall late, and none for the next like it", () =>
    {
        const stalls = [...every (75, 40, 3600), [2400.5, 90], [3000.5, 90]];
        const { reports, last } = simulate ({ seconds: 3600, block, callbackFrames, signal, channels, speed: 1.0005,
                                              delayMs: stallsAt (stalls) });
        const underruns = underrunsOf (reports);

        assert.equal (last.underruns, 2, JSON.stringify (underruns));
        assert.ok (underruns[1].stallMs > 80 && underruns[1].worstBeforeMs < 60, JSON.stringify (underruns[1]));
        assert.equal (at (reports, 2405).underruns, 2, "the worse stall made the second");
        assert.ok (ms (last.worstStallFrames) > 80, "and it is still remembered at the end");
    });

    it ("comes down slowly once no stall was met for the whole half hour", () =>
    {
        const { reports } = simulate ({ seconds: 2700, block, callbackFrames, signal, channels, delayMs: stallsAt (every (75, 60, 300)) });
        const held = at (reports, 1800), later = at (reports, 2700);

        assert.equal (later.underruns, 1);
        assert.ok (ms (held.targetFrames) > 60 * 1.25, `target ${ms (held.targetFrames)} ms after 25 quiet minutes`);
        assert.ok (ms (later.targetFrames) < 40, `target ${ms (later.targetFrames)} ms after 40 quiet minutes`);
        assert.ok (ms (later.worstStallFrames) < 20, `worst ${ms (later.worstStallFrames)} ms`);
    });

    it ("meets a stall pattern recorded on a busy machine with underruns only on new worst stalls", () =>
    {
        // Blocks that arrived more than 6 ms late, as [seconds into the stream, ms late], recorded by a raw
        // WebSocket client reading the host program for ten minutes while the machine ran browser tests
        // (tests/web/record-arrivals.py): 216 stalls over 20 ms, the longest 867 ms. A page that expects
        // such stalls allows itself a longer delay than the default 600 ms at most (maxLatencyMs).
        const recorded = JSON.parse (readFileSync (new URL ("./fixtures/arrival-stalls.json", import.meta.url), "utf8"));
        const lateness = new Map (recorded.late.map (([s, late]) => [Math.round (s * rate / block), late]));
        const length = recorded.seconds;
        // Played three times over: half an hour of this machine.
        const { reports, last } = simulate ({ seconds: length * 3, block, callbackFrames, signal, channels,
                                              options: { maxMs: 1500 },
                                              delayMs: (i) => 1 + (lateness.get (i % Math.round (length * rate / block)) ?? 0) });
        const underruns = underrunsOf (reports);

        for (const u of underruns)
            assert.ok (u.stallMs > u.worstBeforeMs, `underrun on a stall no longer than one met before: ${JSON.stringify (u)}`);
        // Whatever the first pass taught, the second and third passes meet nothing new.
        assert.equal (last.underruns, at (reports, length).underruns, JSON.stringify (underruns));
    });
});
