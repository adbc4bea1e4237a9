// The ring in shared memory between the link worker and the player: the stream through it plays exactly
// as through messages, and what the ring cannot hold (a player that stopped taking audio) is dropped
// oldest first and counted.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { simulate, makePlayer } from "./player-harness.mjs";
import { ReportReader, RingWriter, makeReports, makeRing, ringKinds } from "../../web/bridge-ring.js";

const rate = 48000;

// Block `i` of a stream whose every frame holds its own number (in millionths), `frames` long.
function counted (first, frames, channels = 2)
{
    const samples = new Float32Array (frames * channels);

    for (let f = 0; f < frames; ++f)
        samples.fill ((first + f) / 1e6, f * channels, (f + 1) * channels);

    return samples;
}

describe ("the shared ring", () =>
{
    it ("plays the same as messages, sample for sample, figure for figure", () =>
    {
        // Blocks of odd sizes (the ring wraps mid-stream at every size), jitter and a stall, a burst, drift,
        // mono and stereo.
        const cases = [
            { seconds: 20, block: 441, speed: 1.0007, delayMs: (i) => (i * 7919) % 13 + (i % 900 === 450 ? 120 : 0) },
            { seconds: 20, block: 512, channels: 1, bursts: [[8, 40]], delayMs: (i) => (i * 104729) % 9 },
            { seconds: 10, block: 2048, callbackFrames: 441, speed: 0.9992, delayMs: () => 3 },
        ];

        for (const c of cases)
        {
            // (simulate marks a burst done on the case itself: each run gets its own)
            const run = (path) => simulate ({ ...c, bursts: (c.bursts ?? []).map ((b) => [...b]), keepOutput: true, signal: (f) => Math.sin (f * 0.01) * 0.5, options: { path } });
            const messages = run ("messages");
            const shared = run ("shared");
            assert.equal (shared.last.path, "shared");
            assert.equal (messages.last.path, "messages");
            assert.equal (shared.output.length, messages.output.length);

            for (let q = 0; q < messages.output.length; ++q)
                assert.deepEqual (shared.output[q], messages.output[q], `quantum ${q} of ${JSON.stringify (c.block)}-frame blocks`);

            const figures = (r) => r.reports.map (({ path, probeWallMs, ...rest }) => rest);
            assert.deepEqual (figures (shared), figures (messages));
        }
    });

    it ("drops the oldest audio when the player stops taking it, counted, and plays on from the newest", () =>
    {
        const { player, scope, writer, send } = makePlayer ({ rate, path: "shared" });
        const out = [new Float32Array (128), new Float32Array (128)];
        let frame = 0;
        const block = 512;   // four quanta's worth, every four quanta
        const step = (quanta) =>
        {
            for (let q = 0; q < quanta; ++q)
            {
                if ((scope.clock = (scope.clock ?? 0) + 1) % 4 === 0)
                {
                    send ({ type: "audio", samples: counted (frame, block) });
                    frame += block;
                }

                scope.currentTime += 128 / rate;
                player.process ([], [out]);
            }
        };

        step (1500);   // four seconds playing
        assert.equal (player.skips, 0);
        const before = { dropped: player.droppedFrames, played: player.playedFrames };

        // The audio thread stops for five seconds; the worker writes on (the ring holds two).
        let lost = 0;
        for (let i = 0; i < 500; ++i)
        {
            if (! writer.audio (counted (frame, block)))
                lost += block;
            frame += block;
        }

        assert.ok (lost > rate * 2, `${lost} frames found the ring full`);
        const markAt = frame + 100;
        writer.mark (77, markAt);   // a transport message's audio after the gap

        // It runs again: what the ring still held is older than the gap and goes with it.
        step (400);
        assert.equal (player.skips, 1);
        const dropped = player.droppedFrames - before.dropped;
        assert.ok (dropped >= lost && dropped <= lost + rate * 2.1, `${dropped} frames dropped for ${lost} lost`);
        assert.equal (player.received - player.consumed, player.count, "every frame of the stream counted once");
        assert.ok (Math.abs (out[0][127] * 1e6 - (frame - player.count)) < 2,
                   "playing the newest audio: the stream's frame at the read head");
        const heard = scope.posted.find ((m) => m.type === "heard" && m.id === 77);
        assert.ok (heard, "the mark after the gap is heard");
        assert.equal (player.underruns, 0, "no stall was learned from it");
    });

    it ("keeps a reset, a mark and a new link's backlog in the stream's order, a full ring or not", () =>
    {
        const { player, scope, writer } = makePlayer ({ rate, path: "shared" });
        const out = [new Float32Array (128), new Float32Array (128)];

        // The worklet runs before the first block: silence, no underrun.
        for (let q = 0; q < 50; ++q)
            player.process ([], [out]);
        assert.equal (player.underruns, 0);
        assert.ok (out[0].every ((v) => v === 0));

        // A link's audio fills the ring; the next link's reset finds it full, and still comes first.
        while (writer.audio (counted (0, 4096)))
            ;
        while (writer.audio (counted (0, 0)))
            ;
        writer.reset();
        assert.equal (writer.resetDue, true);
        player.process ([], [out]);
        assert.equal (writer.audio (counted (0, 1000), true), true, "the reset went in, then the audio");
        writer.skipped (2 * 5000);                       // older backlog: no loss
        writer.audio (counted (6000, 1000), true);
        writer.mark (5, 6500);
        player.process ([], [out]);
        assert.equal (player.received, 7000);
        assert.equal (player.droppedFrames, 0);
        assert.equal (player.skips, 0);
        assert.deepEqual (player.marks.map ((m) => [m.id, m.at]), [[5, 6500]]);

        // Marks beyond 2^31 frames (twelve hours at 48 kHz) keep their frame.
        writer.mark (6, 2 ** 33 + 12345);
        player.process ([], [out]);
        assert.equal (player.marks.at (-1).at, 2 ** 33 + 12345);
    });

    it ("stops reading at a record the worker never writes, and goes on with the next", () =>
    {
        const { player, writer } = makePlayer ({ rate, path: "shared" });
        const out = [new Float32Array (128), new Float32Array (128)];
        writer.audio (counted (0, 100));
        writer.ints[writer.write] = 99;                  // garbage where the next record would be
        writer.ints[writer.write + 1] = -5;
        Atomics.store (writer.positions, 0, writer.write + 8);
        writer.write += 8;
        player.process ([], [out]);
        assert.equal (player.received, 100);
        assert.equal (Atomics.load (writer.positions, 1), writer.write, "the rest is passed over");
        writer.audio (counted (100, 100));
        player.process ([], [out]);
        assert.equal (player.received, 200);
    });

    it ("refuses a buffer it cannot map, and the stream stays on messages", () =>
    {
        for (const ring of [null, new ArrayBuffer (1 << 16), new SharedArrayBuffer (100), { byteLength: 1 << 16 }])
        {
            const { player } = makePlayer ({ rate });
            const posted = [];
            player.port.onmessage ({ data: { type: "link", ring, port: { postMessage: (m) => posted.push (m) } } });
            player.port.onmessage ({ data: { type: "shared" } });
            assert.deepEqual (posted, []);
            assert.equal (player.shared, false);
        }

        assert.equal (new RingWriter (makeRing (rate)).largest >= rate * 4 - 8, true, "two seconds of stereo");
        assert.equal (ringKinds.audio, 1);
    });

    it ("carries the player's reports in shared memory where it can map it, and loses only marks left unread past its room", () =>
    {
        // A buffer the player cannot map leaves its reports in messages.
        for (const reports of [null, new ArrayBuffer (makeReports().byteLength), new SharedArrayBuffer (100)])
        {
            const { player, scope } = makePlayer ({ rate });
            player.port.onmessage ({ data: { type: "link", ring: makeRing (rate), reports, port: { postMessage () {} } } });
            player.reportEvery = 128;
            player.process ([], [[new Float32Array (128), new Float32Array (128)]]);
            assert.equal (scope.posted.at (-1)?.type, "stats", String (reports));
        }

        // 100 marks heard before the page reads: the newest 64 reach it, in order, and no report is lost.
        const { player, scope, send } = makePlayer ({ rate, path: "shared" });
        const reader = new ReportReader (player.heardRecords.buffer);
        const woken = [];
        player.port.postMessage = (m) => woken.push (m);
        send ({ type: "audio", samples: counted (0, rate) });

        for (let id = 1; id <= 100; ++id)
            send ({ type: "mark", id, at: id * 10 });

        const out = [new Float32Array (128), new Float32Array (128)];

        for (let q = 0; q < 40; ++q)
            player.process ([], [out]);

        assert.ok (woken.length > 0 && woken.every ((m) => m === 0), "wake-ups alone");
        const heard = [];
        reader.heard ((id) => heard.push (id));
        assert.deepEqual (heard, Array.from ({ length: 64 }, (_, i) => 37 + i));
        const report = {};
        assert.equal (reader.stats (report), true);
        assert.equal (report.path, "shared");
        assert.equal (report.playedFrames, player.playedFrames);
        assert.equal (reader.stats (report), false, "read once");
        reader.heard ((id) => heard.push (id));
        assert.equal (heard.length, 64, "read once");
    });
});
