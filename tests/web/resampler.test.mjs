// The player's resampler, measured on what the worklet plays: tones from 20 Hz to 0.42 of the rate read at
// fixed ratios keep their level within ±0.1 dB, and everything else in the output (the images that fold
// back beside the tone, aliases, noise) stays 90 dB below them; a ratio of 1 on a whole frame plays the
// stream bit for bit; and every sample played is the stream at its read position, across the ring's end,
// skips, underruns and a new link.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { makePlayer } from "./player-harness.mjs";

const quantum = 128;
const block = 512;

/**
 * Plays `signal(frame, channel)` through the player, `quanta` render quanta at `ratio` (set before each
 * quantum, as if steering held it there). The queue is kept near the target, so nothing is skipped once
 * playing. `hold(q)`: no audio arrives before quantum q (an underrun). Returns per quantum what was
 * played and the stream position (frames that left the queue, plus the fraction) it started at.
 */
function play ({ rate = 48000, channels = 2, ratio, signal, quanta, hold = () => false, before = () => {} })
{
    const { player, scope, send } = makePlayer ({ rate, channels });
    const out = [new Float32Array (quantum), new Float32Array (quantum)];
    const played = [];
    let made = 0;

    for (let q = 0; q < quanta; ++q)
    {
        while (! hold (q) && player.count < player.target)
        {
            const samples = new Float32Array (block * channels);
            for (let f = 0; f < block; ++f)
                for (let c = 0; c < channels; ++c)
                    samples[f * channels + c] = signal (made + f, c);
            send ({ type: "audio", samples });
            made += block;
        }

        before (q, player);
        player.ratio = ratio;
        const position = player.consumed + player.frac;
        const frames = player.playedFrames;
        scope.currentTime = q * quantum / rate;
        player.process ([], [out]);
        played.push ({ position, frames: player.playedFrames - frames, left: Float32Array.from (out[0]),
                       right: Float32Array.from (out[1]) });
    }

    return { player, played };
}

// 4-term Blackman-Harris.
function blackmanHarris (n)
{
    const w = new Float64Array (n);
    for (let i = 0; i < n; ++i)
    {
        const z = 2 * Math.PI * i / (n - 1);
        w[i] = 0.35875 - 0.48829 * Math.cos (z) + 0.14128 * Math.cos (2 * z) - 0.01168 * Math.cos (3 * z);
    }
    return w;
}

/**
 * The tone at `omega` (radians per sample) in y, fitted by windowed least squares: its amplitude, and
 * everything else (y less the tone) against it in dB. The fit is at the tone's expected frequency: a tone
 * played at another one (a ratio applied the wrong way, a wrong pitch) stays in the rest.
 */
function tone (y, omega)
{
    const w = blackmanHarris (y.length);
    let cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;

    for (let i = 0; i < y.length; ++i)
    {
        const c = Math.cos (omega * i), s = Math.sin (omega * i);
        cc += w[i] * c * c; ss += w[i] * s * s; cs += w[i] * c * s;
        yc += w[i] * y[i] * c; ys += w[i] * y[i] * s;
    }

    const det = cc * ss - cs * cs;
    const a = (yc * ss - ys * cs) / det, b = (ys * cc - yc * cs) / det;
    let rest = 0, power = 0;

    for (let i = 0; i < y.length; ++i)
    {
        const fit = a * Math.cos (omega * i) + b * Math.sin (omega * i);
        rest += w[i] * (y[i] - fit) ** 2;
        power += w[i] * fit * fit;
    }

    return { amplitude: Math.hypot (a, b), restDb: 10 * Math.log10 (rest / power) };
}

// What the output holds after it settled: `frames` frames of a channel, from quantum `from` on.
function channel (played, key, from, frames)
{
    const y = new Float64Array (frames);
    for (let i = 0; i < frames; ++i)
        y[i] = played[from + Math.floor (i / quantum)][key][i % quantum];
    return y;
}

const amplitude = 0.5;
const sine = (hz, rate) => (frame) => Math.fround (amplitude * Math.sin (2 * Math.PI * hz * frame / rate + 0.3));

describe ("player resampler", () =>
{
    // Two tones a run, one a channel; at 44.1 and 96 kHz up to the same 0.42 of the rate.
    const runs = [
        { rate: 48000, tones: [20, 20160] }, { rate: 48000, tones: [50, 20000] }, { rate: 48000, tones: [100, 19700] },
        { rate: 48000, tones: [440, 19000] }, { rate: 48000, tones: [1000, 17000] }, { rate: 48000, tones: [3000, 14000] },
        { rate: 48000, tones: [6000, 10000] }, { rate: 48000, tones: [20041], channels: 1 },
        { rate: 44100, tones: [20, 18522] }, { rate: 44100, tones: [8000, 17000] },
        { rate: 96000, tones: [20, 40320] }, { rate: 96000, tones: [20000, 38000] },
    ];
    const ratios = [0.998, 0.999, 0.9995, 0.99997, 1.0003, 1.001, 1.002];

    for (const run of runs)
    {
        it (`keeps ${run.tones.join (" and ")} Hz at ${run.rate / 1000} kHz within ±0.1 dB, all else 90 dB down`, () =>
        {
            const problems = [];
            const settle = 16, frames = 16384;

            for (const ratio of ratios)
            {
                const { player, played } = play ({ rate: run.rate, channels: run.channels ?? 2, ratio,
                                                   quanta: settle + frames / quantum,
                                                   signal: (f, c) => sine (run.tones[c], run.rate) (f) });
                assert.equal (player.underruns + player.skips, 0);

                run.tones.forEach ((hz, c) =>
                {
                    // Reading the stream `ratio` times as fast raises the tone by that much.
                    const omega = 2 * Math.PI * hz * ratio / run.rate;
                    const { amplitude: a, restDb } = tone (channel (played, c ? "right" : "left", settle, frames), omega);
                    const gainDb = 20 * Math.log10 (a / amplitude);
                    if (Math.abs (gainDb) > 0.1 || ! (restDb < -90))
                        problems.push (`${hz} Hz at ${ratio}: ${gainDb.toFixed (3)} dB, the rest ${restDb.toFixed (1)} dB`);
                });
            }

            assert.deepEqual (problems, []);
        });
    }

    for (const channels of [1, 2])
    {
        it (`plays the stream bit for bit at a ratio of 1 on a whole frame (${channels} channel${channels > 1 ? "s" : ""})`, () =>
        {
            // White noise: all of the band, up to the rate's half, where a filter would change it.
            const noise = (frame, c) => ((Math.imul (frame * 2 + c + 7, 2654435761) >>> 0) / 2 ** 32 - 0.5);
            const { player, played } = play ({ channels, ratio: 1, quanta: 400, signal: noise });
            assert.equal (player.frac, 0);
            let compared = 0;

            for (const { position, frames, left, right } of played)
            {
                for (let i = 0; i < frames; ++i, ++compared)
                {
                    assert.equal (left[i], Math.fround (noise (position + i, 0)));
                    assert.equal (right[i], Math.fround (noise (position + i, channels - 1)));
                }
            }

            assert.ok (compared > 40000);
        });
    }

    // At 1 kHz the resampler's output is the tone within -110 dB: any sample played from the wrong frames
    // (stale ones behind the read head after a skip, frames not yet arrived ahead of it, a wrong turn at
    // the ring's end) stands out.
    for (const channels of [1, 2])
    {
        it (`plays each sample from its read position across the ring's end, skips and underruns (${channels} channel${channels > 1 ? "s" : ""})`, () =>
        {
            const rate = 48000, hz = 997, ratio = 1.0007;
            const skips = new Set ([500, 900, 1700]);
            // Arrivals stop for longer each time: the queue runs dry, and plays on from where it stopped.
            const hold = (q) => (q >= 560 && q < 580) || (q >= 1100 && q < 1160) || (q >= 1700 && q < 1900);
            const { player, played } = play ({
                rate, channels, ratio, quanta: 2600, hold, signal: (f, c) => sine (hz + c * 300, rate) (f),
                before: (q, p) => { if (skips.has (q)) p.skip (700 + q % 7); } });

            // More than the ring holds went through it, and everything that should have happened did.
            assert.ok (player.consumed > player.capacity);
            assert.ok (player.underruns >= 3);
            assert.ok (player.droppedFrames >= 2100);

            let worst = 0;
            for (const { position, frames, left, right } of played.slice (20))
            {
                for (let i = 0; i < frames; ++i)
                {
                    const at = position + i * ratio;
                    worst = Math.max (worst, Math.abs (left[i] - amplitude * Math.sin (2 * Math.PI * hz * at / rate + 0.3)));
                    const hzRight = channels === 2 ? hz + 300 : hz;
                    worst = Math.max (worst, Math.abs (right[i] - amplitude * Math.sin (2 * Math.PI * hzRight * at / rate + 0.3)));
                }
            }

            assert.ok (worst < 1e-5, `off by ${worst}`);
        });
    }

    it ("plays a new link's first frames without the last link's audio", () =>
    {
        // The last link filled the whole ring with loud noise; the new one sends silence and is read at a
        // ratio other than 1 from its first frame, which reaches back behind the read head.
        const { player, scope, send } = makePlayer ({ rate: 48000 });
        const out = [new Float32Array (quantum), new Float32Array (quantum)];
        const loud = new Float32Array (block * 2).map ((_, i) => (i % 3) - 1);

        for (let q = 0; q < 2000; ++q)
        {
            if (q % 4 === 0)
                send ({ type: "audio", samples: loud });
            player.process ([], [out]);
        }

        assert.ok (player.consumed > player.capacity);
        send ({ type: "reset" });
        send ({ type: "audio", samples: new Float32Array (player.target * 2) });

        for (let q = 0; q < 8; ++q)
        {
            player.ratio = 1.001;
            player.process ([], [out]);
            assert.ok (player.playedFrames > 0);
            assert.ok (out[0].every ((v) => v === 0) && out[1].every ((v) => v === 0), `quantum ${q}`);
        }
    });
});
