// The player worklet on a simulated clock: how it holds its delay against clock drift, bursty arrivals
// and callbacks, what it does when audio piles up or runs dry, and where its marks are heard.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { simulate, makePlayer } from "./player-harness.mjs";

const rate = 48000;
const ms = (frames) => frames * 1000 / rate;

describe ("player worklet", () =>
{
    // The DAW's clock against the sound card's, the browser's callback size and the arrivals' jitter.
    const steady = [
        { name: "DAW 1000 ppm slow, small callbacks", speed: 0.999, callbackFrames: 256, jitterMs: 1 },
        { name: "DAW 1000 ppm fast, small callbacks", speed: 1.001, callbackFrames: 256, jitterMs: 1 },
        { name: "DAW 1000 ppm slow, 1024-frame callbacks", speed: 0.999, callbackFrames: 1024, jitterMs: 3 },
        { name: "DAW 1000 ppm fast, 1024-frame callbacks", speed: 1.001, callbackFrames: 1024, jitterMs: 3 },
        { name: "same clocks, 480-frame callbacks, 8 ms of jitter", speed: 1, callbackFrames: 480, jitterMs: 8 },
    ];

    for (const c of steady)
    {
        it (`holds its delay without a gap or a skip: ${c.name}`, () =>
        {
            let seed = 1;
            const random = () => (seed = (seed * 16807) % 2147483647) / 2147483647;
            const { reports, last } = simulate ({ seconds: 180, speed: c.speed, callbackFrames: c.callbackFrames,
                                                  delayMs: () => 1 + random() * c.jitterMs });

            assert.equal (last.underruns, 0);
            assert.equal (last.droppedFrames, 0);
            assert.equal (last.skips, 0);

            // Settled after 30 s: the queue stays near its target, the target stays small, and the player
            // reads the stream as fast as the DAW makes it, within ±0.2 %.
            const settled = reports.slice (300);
            for (const r of settled)
            {
                assert.ok (Math.abs (ms (r.bufferedFrames - r.targetFrames)) < 10,
                           `queue ${ms (r.bufferedFrames).toFixed (1)} ms against a target of ${ms (r.targetFrames).toFixed (1)} ms`);
                assert.ok (Math.abs (r.ratio - 1) <= 0.002 + 1e-12);
            }

            assert.ok (ms (last.targetFrames) < 40, `target ${ms (last.targetFrames)} ms`);
            const meanRatio = settled.reduce ((sum, r) => sum + r.ratio, 0) / settled.length;
            assert.ok (Math.abs (meanRatio - c.speed) < 0.0002, `mean ratio ${meanRatio}`);
        });
    }

    it ("skips back to its target only when more than the longest delay piles up at once", () =>
    {
        // Half a second more than usual is within bounds and played out by reading faster; a second more
        // at once (an offline render, a tab woken from the background) is not.
        const calm = simulate ({ seconds: 60, callbackFrames: 256, bursts: [[10, 47]] });
        assert.equal (calm.last.skips, 0);
        assert.equal (calm.last.droppedFrames, 0);

        const { last } = simulate ({ seconds: 20, callbackFrames: 256, bursts: [[10, 94]] });
        assert.equal (last.skips, 1);
        assert.ok (last.droppedFrames >= 94 * 512 - rate * 0.1, `${last.droppedFrames} frames skipped`);
        assert.equal (last.underruns, 0);
        assert.ok (Math.abs (ms (last.bufferedFrames - last.targetFrames)) < 10);
    });

    it ("raises its target after an underrun, and holds it while it remembers the stall", () =>
    {
        // Arrivals stop for 60 ms every 5 s during the first 30 s, then come evenly.
        const { reports } = simulate ({ seconds: 240, callbackFrames: 256,
            delayMs: (i) => { const t = i * 512 / rate; return t < 30 && t % 5 < 0.06 ? 60 - (t % 5) * 1000 : 1; } });

        const at = (s) => reports.findLast ((r) => r.probeContextTime <= s);
        // One underrun: it learns the stall from it (60 ms, give or take a message and a quantum), and
        // the next ones like it pass unheard.
        assert.equal (at (30).underruns, 1, `${at (30).underruns} underruns`);
        const { lastStall } = at (30);
        assert.equal (lastStall.underrun, 1);
        assert.ok (ms (lastStall.frames) > 55 && ms (lastStall.frames) < 75, `stall ${ms (lastStall.frames)} ms`);
        assert.ok (lastStall.targetFrames < lastStall.frames && at (30).targetFrames > lastStall.frames);
        assert.equal (at (240).underruns, at (30).underruns, "no underrun once the pauses end");
        assert.ok (ms (at (30).targetFrames) > 60, `target ${ms (at (30).targetFrames)} ms after the pauses`);
        assert.ok (ms (at (80).targetFrames) > 60, "not lowered within a minute");
        // Minutes later the stall is still remembered, and the target still covers it.
        const { worstStallFrames, worstStallSecondsAgo } = at (240);
        assert.ok (ms (worstStallFrames) >= ms (lastStall.frames) && worstStallSecondsAgo > 200,
                   `worst stall ${ms (worstStallFrames)} ms, ${worstStallSecondsAgo} s ago`);
        assert.ok (at (240).targetFrames >= worstStallFrames * 1.25, `target ${ms (at (240).targetFrames)} ms three minutes later`);
        assert.equal (at (240).droppedFrames, 0);
    });

    it ("reports a mark heard when the frame it stands at leaves the player", () =>
    {
        // A signal that is its own frame index: what the player outputs tells which frame it plays, also
        // between frames (the interpolation is exact on a straight line).
        const { player, scope, send } = makePlayer ({ rate });
        const out = [new Float32Array (128), new Float32Array (128)];
        let frame = 0;
        const heard = [];
        const played = [];

        for (let q = 0; q < 3000; ++q)
        {
            if (q % 4 === 0)
            {
                const block = new Float32Array (1024);
                for (let f = 0; f < 512; ++f)
                    block[2 * f] = block[2 * f + 1] = (frame + f) / 1e6;
                send ({ type: "audio", samples: block });
                frame += 512;

                if (q % 40 === 0)
                    send ({ type: "mark", id: q, back: 512 });   // stands at the start of this block
            }

            scope.currentTime = q * 128 / rate;
            player.process ([], [out]);
            played.push (Float32Array.from (out[0]));
        }

        for (const m of scope.posted.filter ((m) => m.type === "heard"))
            heard.push (m);

        assert.ok (heard.length >= 70);

        for (const m of heard)
        {
            const markFrame = (m.id / 4) * 512;   // the block sent at quantum m.id starts at this frame
            const q = Math.floor (m.contextTime * rate / 128);
            const i = Math.round (m.contextTime * rate - q * 128);
            const value = q < played.length ? (i < 128 ? played[q][i] : played[q + 1]?.[0]) : undefined;
            assert.ok (value !== undefined);
            assert.ok (Math.abs (value * 1e6 - markFrame) <= 2, `mark at frame ${markFrame} heard with frame ${value * 1e6}`);
        }
    });

    it ("forgets its queue and figures on reset, keeping what it learned", () =>
    {
        const { player, scope, send } = makePlayer ({ rate });
        const out = [new Float32Array (128), new Float32Array (128)];

        for (let q = 0; q < 400; ++q)
        {
            if (q % 4 === 0)
                send ({ type: "audio", samples: new Float32Array (1024).fill (0.25) });
            scope.currentTime = q * 128 / rate;
            player.process ([], [out]);
        }

        const target = player.target;
        assert.ok (player.playedFrames > 0 && player.count > 0);
        send ({ type: "reset" });
        assert.equal (player.count, 0);
        assert.equal (player.playedFrames, 0);
        assert.equal (player.target, target);

        // After a reset the player waits quietly; running dry there is no underrun.
        for (let q = 0; q < 40; ++q)
            player.process ([], [out]);
        assert.equal (player.underruns, 0);
        assert.ok (out[0].every ((v) => v === 0));

        // A learned target is rarely a whole number of frames; the next link's backlog and stream play.
        player.target += 0.37;
        for (let i = 0; i < 50; ++i)
            send ({ type: "audio", samples: new Float32Array (1024).fill (0.25), backlog: true });

        for (let q = 0; q < 400; ++q)
        {
            if (q % 4 === 0)
                send ({ type: "audio", samples: new Float32Array (1024).fill (0.25) });
            player.process ([], [out]);
            assert.ok (out[0].every (Number.isFinite));
        }

        assert.ok (Math.abs (out[0][0] - 0.25) < 1e-6);
    });

    it ("starts half a second after the link's first audio, with the newest audio", () =>
    {
        const { player, scope, send } = makePlayer ({ rate, settleMs: 500 });
        const out = [new Float32Array (128), new Float32Array (128)];
        let firstSound = null;

        for (let q = 0; q < 400; ++q)
        {
            if (q % 4 === 0)
                send ({ type: "audio", samples: new Float32Array (1024).fill (0.5) });
            scope.currentTime = q * 128 / rate;
            player.process ([], [out]);
            if (firstSound === null && out[0][127] !== 0)
                firstSound = scope.currentTime;
        }

        assert.ok (firstSound >= 0.49 && firstSound < 0.55, `first sound at ${firstSound} s`);
        assert.equal (player.droppedFrames, 0, "what piled up before the start is no loss");
        assert.equal (player.underruns, 0);
        assert.ok (ms (player.count) < 40);
    });

    it ("takes odd messages without harm", () =>
    {
        const { player, scope, send } = makePlayer ({ rate });
        send (null);
        send ({ type: "audio", samples: [1, 2, 3] });
        send ({ type: "audio", samples: new Float32Array (3) });                 // a frame and a stray value
        send ({ type: "audio", samples: new Float32Array (rate * 2 * 10) });     // more than the ring holds
        send ({ type: "mark", id: 1, back: "x" });
        send ({ type: "unknown" });
        const out = [new Float32Array (128), new Float32Array (128)];
        scope.currentTime = 0;
        player.process ([], [out]);
        assert.ok (player.count <= player.capacity);
        assert.ok (out[0].every (Number.isFinite));
    });
});
