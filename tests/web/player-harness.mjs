// Runs the player worklet in Node, on a simulated clock: the browser's audio callback asks for
// `callbackFrames` at a time (in quanta of 128), and the DAW's blocks arrive at the DAW's own speed, with
// whatever jitter a case gives them. Nothing here waits: an hour of audio takes seconds.
//
// The stream reaches the player as the link worker hands it over: in messages, or, with
// QV_PLAYER_PATH=shared (or `path: "shared"`), through the ring in shared memory that the worker writes
// on a cross-origin isolated page (web/bridge-ring.js). The player takes a message as it comes, between
// two quanta; here the ring is read at once after each write, at the same moment, so every test holds
// the player to the same behaviour in both paths.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { ReportReader, RingWriter, makeReports, makeRing } from "../../web/bridge-ring.js";

const here = path.dirname (fileURLToPath (import.meta.url));
const source = readFileSync (path.join (here, "../../web/bridge-player-worklet.js"), "utf8");

// The worklet's processor class at `rate`; its instances post into `posted`.
function playerClass (rate, posted = [])
{
    class AudioWorkletProcessor
    {
        constructor () { this.port = { postMessage: (m) => posted.push (m), onmessage: null }; }
    }

    const run = new Function ("AudioWorkletProcessor", "registerProcessor", "sampleRate",
                              `${source}\nreturn QuilloryBridgePlayer;`);
    return run (AudioWorkletProcessor, () => {}, rate);
}

/** The player's own rule: the delay (ms) it holds to cover a stall of `stallMs`, at `rate`. */
export function coverMs (stallMs, rate = 48000)
{
    return playerClass (rate).cover (stallMs * rate / 1000, rate) * 1000 / rate;
}

/** A player as the browser would run it, at `rate`, with the options the client gives it. */
export function makePlayer ({ rate = 48000, startMs = 20, minMs = 10, maxMs = 600, channels = 2, callbackFrames = 0,
                              settleMs = 0, path = process.env.QV_PLAYER_PATH ?? "messages" } = {})
{
    const scope = { sampleRate: rate, currentTime: 0, processor: null, posted: [] };
    const Player = playerClass (rate, scope.posted);
    const ms = (v) => Math.round (rate * v / 1000);

    // currentTime is read as a global inside the worklet: give it one that follows the simulation.
    Object.defineProperty (globalThis, "currentTime", { get: () => scope.currentTime, configurable: true });

    const player = new Player ({ processorOptions: { channels, startFrames: ms (startMs), minFrames: ms (minMs),
                                                     maxFrames: ms (maxMs), capacityFrames: rate * 4,
                                                     callbackFrames, settleMs } });
    scope.processor = player;
    const message = (m) => player.port.onmessage ({ data: m });

    if (path !== "shared")
        return { player, scope, send: message, path: "messages" };

    // The player's side of the link as the client sets it up; the worker's side is the ring's writer. Its
    // reports come through shared memory too, read back here as the page reads them, at each wake-up, into
    // the messages they stand for.
    const ring = makeRing (rate);
    const writer = new RingWriter (ring);
    const reports = makeReports();
    const reader = new ReportReader (reports);
    const workerSide = [];
    player.port.postMessage = (m) =>
    {
        if (typeof m !== "number")
            return scope.posted.push (m);

        reader.heard ((id, contextTime) => scope.posted.push ({ type: "heard", id, contextTime }));
        const report = {};

        if (reader.stats (report))
            scope.posted.push (report);
    };
    message ({ type: "link", ring, reports, port: { postMessage: (m) => workerSide.push (m), onmessage: null } });
    assert (workerSide.some ((m) => m.type === "ring"), "the player maps the ring");
    message ({ type: "shared" });

    const send = (m) =>
    {
        if (m?.type === "audio" && m.samples instanceof Float32Array)
            writer.audio (m.samples, m.backlog === true);
        else if (m?.type === "reset")
            writer.reset();
        else if (m?.type === "mark" && Number.isFinite (m.at))
            writer.mark (m.id, m.at);
        else
            return message (m);   // what the worker never writes into the ring (a page's own mark, odd messages)

        player.readRing();
    };

    return { player, scope, send, writer, path: "shared" };
}

/**
 * Plays `seconds` of a stream: blocks of `block` frames produced at `speed` times the player's clock
 * (0.999: the DAW's clock runs 1000 ppm slow), each arriving `delayMs(i)` after it was made; the
 * browser calls process() `callbackFrames` at a time. `bursts` ([seconds, blocks]) add that many blocks at once at that time, as
 * a DAW that renders faster than real time for a moment. `channels` (2, or 1 for a mono stream) is the
 * stream's and the player's. Returns the player's reports and what it played.
 */
export function simulate ({ seconds, rate = 48000, speed = 1, block = 512, callbackFrames = 256,
                            delayMs = () => 1, signal = (frame) => Math.sin (frame * 0.13) * 0.5,
                            bursts = [], keepOutput = false, channels = 2, options = {} })
{
    const { player, scope, send } = makePlayer ({ rate, callbackFrames, channels, ...options });
    const quantum = 128;
    const blockSeconds = block / (rate * speed);
    const arrivals = [];        // [time, samples]
    let produced = 0, made = 0, lastArrival = 0;
    const output = keepOutput ? [] : null;
    const out = [new Float32Array (quantum), new Float32Array (quantum)];
    let quanta = 0;

    const end = seconds;
    const callbackSeconds = callbackFrames / rate;

    for (let callback = 0; callback * callbackSeconds < end; ++callback)
    {
        const now = callback * callbackSeconds;

        // Everything made by now, in order of arrival.
        while (made * blockSeconds <= now + 1)
        {
            const samples = new Float32Array (block * channels);

            for (let f = 0; f < block; ++f)
                samples.fill (signal (produced + f), f * channels, (f + 1) * channels);

            // A stream keeps its order: a block never arrives before the one made before it.
            lastArrival = Math.max (lastArrival, made * blockSeconds + delayMs (made) / 1000);
            arrivals.push ([lastArrival, samples]);
            produced += block;
            made++;
        }

        for (const burst of bursts)
        {
            if (burst[0] <= now && ! burst.done)
            {
                burst.done = true;

                for (let b = 0; b < burst[1]; ++b)
                {
                    const samples = new Float32Array (block * channels);
                    for (let f = 0; f < block; ++f)
                        samples.fill (signal (f), f * channels, (f + 1) * channels);
                    send ({ type: "audio", samples });
                }
            }
        }

        while (arrivals.length > 0 && arrivals[0][0] <= now)
            send ({ type: "audio", samples: arrivals.shift()[1] });

        // A callback size that is no multiple of the quantum is met by a varying number of quanta.
        const first = Math.floor (callback * callbackFrames / quantum);
        const last = Math.floor ((callback + 1) * callbackFrames / quantum);

        for (let q = first; q < last; ++q)
        {
            scope.currentTime = q * quantum / rate;
            player.process ([], [out]);
            quanta++;

            if (output)
                output.push (Float32Array.from (out[0]));
        }
    }

    const reports = scope.posted.filter ((m) => m.type === "stats");
    return { player, reports, last: reports.at (-1), output, posted: scope.posted };
}
