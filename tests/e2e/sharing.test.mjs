// Sharing the DAW's audio: bridge.mediaStream through a loopback pair of RTCPeerConnections and into
// MediaRecorder, the monitor apart from it, and transport events timed to when their audio is heard.

import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { startWebServer, launchBrowser, startHost, hostAvailable, portsSkip, readDebug, waitForLinkState,
         waitFor, sleep, browserName } from "./lib.mjs";

const skip = hostAvailable() ? await portsSkip() : "host program or plug-in bundle not built";

// A sine of peak A has an RMS of A/sqrt(2): -6 dBFS peak is -9.03 dBFS RMS.
const sineRmsDb = -9.03;

// In the page: the level (dBFS RMS) and the strongest frequency that an analyser of `node` sees.
async function listen (page, expression, ms = 1000)
{
    return page.evaluate (async ({ expression, ms }) =>
    {
        const source = (0, eval) (expression);
        const context = source.context;
        const analyser = context.createAnalyser();
        analyser.fftSize = 8192;
        source.connect (analyser);
        const wave = new Float32Array (analyser.fftSize);
        const spectrum = new Float32Array (analyser.frequencyBinCount);
        let power = 0, n = 0;
        const end = performance.now() + ms;

        while (performance.now() < end)
        {
            await new Promise ((r) => setTimeout (r, 50));
            analyser.getFloatTimeDomainData (wave);
            for (const v of wave)
                power += v * v;
            n += wave.length;
        }

        analyser.getFloatFrequencyData (spectrum);
        let best = 0;
        for (let i = 1; i < spectrum.length; ++i)
            if (spectrum[i] > spectrum[best])
                best = i;

        source.disconnect (analyser);
        return { db: power > 0 ? 10 * Math.log10 (power / n) : -Infinity, hz: best * context.sampleRate / analyser.fftSize,
                 binHz: context.sampleRate / analyser.fftSize };
    }, { expression, ms });
}

describe (`sharing the DAW's audio (${browserName})`, { skip }, () =>
{
    let web, browser;

    before (async () =>
    {
        web = await startWebServer();
        browser = await launchBrowser();
    });

    after (async () =>
    {
        await browser?.close();
        await web?.close();
    });

    async function open (host)
    {
        const page = await browser.newPage (web.url);
        await waitForLinkState (page, "connected");
        await page.waitForFunction (() => window.quilloryDebug.stats.playedFrames > 9600, null, { timeout: 10000 });
        return page;
    }

    // The level and frequency arriving at the far end of the page's loopback peer connection.
    async function farEnd (page)
    {
        await page.waitForFunction (() => window.quilloryDebug.shareConnected, null, { timeout: 15000 });
        await sleep (1500);   // the far end's jitter buffer and the codec settle
        return listen (page, "window.quilloryDebug.shareSource", 1500);
    }

    it ("carries the sine through a loopback peer connection, across a rate change and a reconnect", async () =>
    {
        let host = await startHost (["--signal", "sine:997:-6", "--rate-change", "6:44100"]);
        let page;

        try
        {
            page = await open (host);
            const stream = await page.evaluate (() => { window.firstStream = window.quilloryDebug.bridge.mediaStream; return !! window.firstStream; });
            assert.ok (stream);
            await page.click ("#test-sharing");

            // A new connection takes a while to carry the sine whole: Firefox's far end still had gaps
            // (2 to 6 dB low over 1.5 s) after the first 1.5 s, and only then. Up to four readings.
            const check = async (what) =>
            {
                let far;

                for (let attempt = 0; attempt < 4; ++attempt)
                {
                    far = await farEnd (page);
                    console.log (`${what}: ${far.db.toFixed (2)} dBFS arrived, ${sineRmsDb} sent`);

                    if (Math.abs (far.db - sineRmsDb) < 1)
                        break;
                }

                assert.ok (Math.abs (far.db - sineRmsDb) < 1, `${what}: ${far.db.toFixed (2)} dBFS arrived, ${sineRmsDb} sent`);
                assert.ok (Math.abs (far.hz - 997) <= far.binHz, `${what}: ${far.hz.toFixed (1)} Hz arrived`);
            };

            await check ("at 48 kHz");

            // The host switches to 44.1 kHz: a new context and a new stream, which the page's sender takes.
            await page.waitForFunction (() => window.quilloryDebug.contextRate === 44100, null, { timeout: 15000 });
            await page.waitForFunction (() => window.quilloryDebug.stats.playedFrames > 8820, null, { timeout: 10000 });
            assert.equal (await page.evaluate (() => window.quilloryDebug.bridge.mediaStream !== window.firstStream), true);
            await check ("after the rate change");

            // The host goes and comes back at the same rate: the stream object stays.
            const before = await page.evaluate (() => { window.secondStream = window.quilloryDebug.bridge.mediaStream; return true; });
            await host.stop();
            await waitFor ("the page to notice", async () => (await readDebug (page)).linkState !== "connected");
            host = await startHost (["--signal", "sine:997:-6", "--rate", "44100"]);
            await waitForLinkState (page, "connected", 20000);
            await page.waitForFunction (() => window.quilloryDebug.stats.playedFrames > 8820, null, { timeout: 10000 });
            assert.ok (before);
            assert.equal (await page.evaluate (() => window.quilloryDebug.bridge.mediaStream === window.secondStream), true);
            await check ("after the reconnect");
        }
        finally
        {
            await page?.close();
            await host.stop();
        }
    });

    it ("records 5 s with MediaRecorder that decode to the sine at its level", async () =>
    {
        const host = await startHost (["--signal", "sine:997:-6"]);
        let page;

        try
        {
            page = await open (host);
            await page.evaluate (() => window.quilloryDebug.record (5));
            await page.waitForFunction (() => window.quilloryDebug.recording?.state === "done", null, { timeout: 20000 });
            const result = await page.evaluate (async () =>
            {
                const { url, type, bytes } = window.quilloryDebug.recording;
                const data = await (await fetch (url)).arrayBuffer();
                const context = new AudioContext();
                const audio = await context.decodeAudioData (data);
                context.close();
                const samples = audio.getChannelData (0);
                const windowFrames = Math.round (audio.sampleRate / 10);
                const levels = [];

                for (let i = 0; i + windowFrames <= samples.length; i += windowFrames)
                {
                    let power = 0;
                    for (let j = i; j < i + windowFrames; ++j)
                        power += samples[j] * samples[j];
                    levels.push (10 * Math.log10 (power / windowFrames + 1e-20));
                }

                return { type, bytes, seconds: audio.duration, levels };
            });

            const good = result.levels.filter ((db) => Math.abs (db - sineRmsDb) < 1).length;
            assert.match (result.type, /opus|webm|ogg/);
            assert.ok (good >= 45, `${good / 10} s of ${result.seconds.toFixed (2)} s at the sine's level (${result.type}, ${result.bytes} bytes)`);
        }
        finally
        {
            await page?.close();
            await host.stop();
        }
    });

    it ("keeps this computer silent with the monitor at 0 while the stream carries the sine", async () =>
    {
        const host = await startHost (["--signal", "sine:997:-6"]);
        let page;

        try
        {
            page = await open (host);
            assert.equal (await page.evaluate (() => window.quilloryDebug.bridge.monitor), 0, "silent by default");
            assert.equal (await page.evaluate (() => document.getElementById ("listen").checked), false);

            const local = await listen (page, "window.quilloryDebug.bridge.monitorNode");
            const shared = await listen (page, "window.quilloryDebug.bridge.audioContext.createMediaStreamSource (window.quilloryDebug.bridge.mediaStream)");
            assert.equal (local.db, -Infinity, `local output at ${local.db} dBFS`);
            assert.ok (Math.abs (shared.db - sineRmsDb) < 0.5, `stream at ${shared.db.toFixed (2)} dBFS`);

            await page.click ("#listen");
            await sleep (200);
            const heard = await listen (page, "window.quilloryDebug.bridge.monitorNode");
            assert.ok (Math.abs (heard.db - sineRmsDb) < 0.5, `"Listen here" plays at ${heard.db.toFixed (2)} dBFS`);
        }
        finally
        {
            await page?.close();
            await host.stop();
        }
    });

    it ("delivers transportheard within 15 ms of when its audio is heard", async () =>
    {
        // The counter signal tells which frame plays; the host's transport runs from ppq 0 with its
        // frames, so a transport message's ppq tells which frame it describes.
        const bpm = 120;
        const host = await startHost (["--signal", "counter", "--bpm", String (bpm)]);
        let page;

        try
        {
            page = await open (host);
            // Measured once the player is past its first second, where it may still drop what piled up
            // while the page and its worker started (uncounted): a mark in that audio is reported when it
            // is dropped, and its frame is never heard.
            await page.waitForFunction (() => window.quilloryDebug.stats.playedFrames > 1.25 * window.quilloryDebug.contextRate,
                                        null, { timeout: 10000 });
            const samples = await page.evaluate (async () =>
            {
                const bridge = window.quilloryDebug.bridge;
                const heard = [], probes = [];
                const onHeard = (e) => heard.push ({ ppq: e.detail.ppq, at: performance.now(), heardAt: e.detail.heardAt });
                const onStats = (e) =>
                {
                    const p = e.detail.probe;
                    if (p)
                        probes.push ({ value: p.value, at: p.heardAt });
                };
                bridge.addEventListener ("transportheard", onHeard);
                bridge.addEventListener ("stats", onStats);
                await new Promise ((r) => setTimeout (r, 8000));
                bridge.removeEventListener ("transportheard", onHeard);
                bridge.removeEventListener ("stats", onStats);
                return { heard, probes, rate: bridge.audioContext.sampleRate };
            });

            const { heard, probes, rate } = samples;
            assert.ok (heard.length >= 60, `${heard.length} transportheard events in 8 s`);

            // When does frame F reach the output? From the probe nearest in time, whose frame is known
            // modulo 65536 from the counter.
            const outputTimeOf = (frame, near) =>
            {
                let best = null;
                for (const p of probes)
                    if (! best || Math.abs (p.at - near) < Math.abs (best.at - near))
                        best = p;
                const mod = best.value * 65536;
                if (! (mod > 2 && mod < 65533))
                    return null;
                const probeFrame = frame + ((((mod - frame) % 65536) + 65536 + 32768) % 65536) - 32768;
                return best.at + (frame - probeFrame) / rate * 1000;
            };

            const errors = [], heardAtErrors = [];

            for (const h of heard)
            {
                const frame = h.ppq * 60 / bpm * rate;
                const due = outputTimeOf (frame, h.at);
                if (due !== null)
                {
                    errors.push (h.at - due);
                    heardAtErrors.push (Math.abs (h.heardAt - due));
                }
            }

            // When each message's frame is heard, as the event says: within one render quantum of the
            // counter's word in Chromium (Firefox's output clock moves a callback at a time).
            const quantumMs = 128 / rate * 1000;
            const heardSorted = [...heardAtErrors].sort ((a, b) => a - b);
            const worstHeardAt = heardSorted.at (-1);
            console.log (`heardAt off by up to ${worstHeardAt.toFixed (2)} ms (a render quantum is ${quantumMs.toFixed (2)} ms; `
                         + `median ${heardSorted[heardSorted.length >> 1].toFixed (2)} ms, over a quantum: `
                         + `${heardAtErrors.filter ((e) => e > quantumMs).length} of ${heardAtErrors.length})`);
            if (browserName === "chromium")
                assert.ok (worstHeardAt <= quantumMs, `heardAt off by up to ${worstHeardAt.toFixed (2)} ms`);

            assert.ok (errors.length >= heard.length * 0.9);
            // Firefox's output clock is its currentTime, which moves one audio callback at a time (the
            // module may not ask it for getOutputTimestamp()): there the events are as good as that. An
            // event that meets a stall of the page's main thread can't be on time in any browser (once
            // in a few runs here, by 20 ms in Chromium and up to 180 ms in Firefox): the bound holds for
            // 95 % of them, and the worst is printed.
            const sorted = errors.map (Math.abs).sort ((a, b) => a - b);
            const worst = sorted.at (-1);
            const p95 = sorted[Math.floor (sorted.length * 0.95)];
            const median = [...errors].sort ((a, b) => a - b)[errors.length >> 1];
            const bound = browserName === "firefox" ? 30 : 15;
            const summary = `transportheard off by up to ${worst.toFixed (1)} ms (95 % within ${p95.toFixed (1)} ms, median ${median.toFixed (1)} ms)`;
            console.log (summary);
            assert.ok (p95 <= bound, summary);
            assert.ok (Math.abs (median) <= 15, `median ${median.toFixed (1)} ms`);
        }
        finally
        {
            await page?.close();
            await host.stop();
        }
    });

    it ("places every transport message at its frame: the position heard and at any frame, to a render quantum (Chromium)", async () =>
    {
        // As above, the counter tells which of the host's frames plays, and the host's transport runs from
        // ppq 0 with its frames: the position at a moment is right when its ppq is that frame's.
        const bpm = 120;
        const host = await startHost (["--signal", "counter", "--bpm", String (bpm)]);
        let page;

        try
        {
            page = await open (host);
            const { messages, probes, positions, rate } = await page.evaluate (async () =>
            {
                const bridge = window.quilloryDebug.bridge;
                const messages = [], probes = [];
                const onTransport = (e) => messages.push (e.detail);
                const onStats = (e) => e.detail.probe && probes.push ({ value: e.detail.probe.value, at: e.detail.probe.heardAt });
                bridge.addEventListener ("transport", onTransport);
                bridge.addEventListener ("stats", onStats);
                await new Promise ((r) => setTimeout (r, 4000));
                bridge.removeEventListener ("transport", onTransport);
                bridge.removeEventListener ("stats", onStats);

                // The position in what was heard at each probe's moment, asked for now (the last 64
                // messages heard are kept: over 6 s).
                const positions = probes.map ((p) => bridge.positionAtTime (p.at));
                return { messages, probes, positions, rate: bridge.audioContext.sampleRate };
            });

            // Every message names its frame, and the frames and positions of two messages agree to the
            // sample: the bridge took each pair from the same block.
            const playing = messages.filter ((m) => m.playing);
            assert.ok (playing.length >= 25, `${playing.length} transport messages in 4 s`);
            const framesPerQuarter = rate * 60 / bpm;

            for (let i = 1; i < playing.length; ++i)
            {
                const [a, b] = [playing[i - 1], playing[i]];
                assert.ok (Number.isSafeInteger (b.frame) && b.frame > a.frame, `frames ${a.frame}, ${b.frame}`);
                assert.ok (Math.abs ((b.ppq - a.ppq) * framesPerQuarter - (b.frame - a.frame)) < 0.01,
                           `ppq ${a.ppq} at frame ${a.frame}, ${b.ppq} at ${b.frame}`);

                // Between two messages, the position at a frame is the next message's, moved back.
                const between = await page.evaluate ((f) => window.quilloryDebug.bridge.positionAtFrame (f), b.frame - 100);
                if (between)
                    assert.ok (Math.abs ((b.ppq - between.ppq) * framesPerQuarter - 100) < 0.01, `at frame ${b.frame - 100}: ppq ${between.ppq}`);
            }

            // What was heard at each probe's moment: its ppq names the frame the counter says was playing.
            const errors = [];

            probes.forEach ((p, i) =>
            {
                const position = positions[i];
                const mod = p.value * 65536;

                if (! position || ! (mod > 2 && mod < 65533))
                    return;

                const frame = position.ppq * framesPerQuarter;
                errors.push ((((frame - mod) % 65536) + 65536 + 32768) % 65536 - 32768);
            });

            assert.ok (errors.length >= probes.length * 0.5, `${errors.length} of ${probes.length} probes placed`);
            // A render quantum in Chromium; Firefox's output clock moves a callback (about 20 ms) at a time.
            // Between two messages the position moves on at the tempo: an underrun there (the player plays
            // silence while the DAW's time goes on) puts the probes after it off by the stall until the
            // next message is heard, so the bound holds for 95 % of them, and the worst is printed.
            const sorted = errors.map (Math.abs).sort ((a, b) => a - b);
            const worst = sorted.at (-1);
            const p95 = sorted[Math.floor (sorted.length * 0.95)];
            const summary = `position heard: off by up to ${worst.toFixed (1)} frames (95 % within ${p95.toFixed (1)}) over ${errors.length} probes`;
            console.log (summary);
            const bound = browserName === "firefox" ? rate * 0.03 : 128;
            assert.ok (p95 <= bound, summary);
        }
        finally
        {
            await page?.close();
            await host.stop();
        }
    });
});
