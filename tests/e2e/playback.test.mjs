// Playback that holds: the page plays the plug-in's audio at a small, steady delay while the DAW's clock
// runs a little fast or slow against the sound card's, and while the page's own main thread is busy.

import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { startWebServer, launchBrowser, startHost, hostAvailable, portsSkip, readDebug, waitForLinkState,
         measurePlayedLevel, sleep, browserName } from "./lib.mjs";

const skip = hostAvailable() ? await portsSkip() : "host program or plug-in bundle not built";

describe (`playback over minutes (${browserName})`, { skip }, () =>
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

    // Plays `seconds` of the host program's sine, reading the page's figures every quarter second.
    async function play (hostArgs, seconds, { duringPlay } = {})
    {
        const host = await startHost (["--signal", "sine:997:-6", ...hostArgs]);
        const page = await browser.newPage (web.url);
        const samples = [];

        try
        {
            await waitForLinkState (page, "connected");
            await page.waitForFunction (() => window.quilloryDebug.stats.playedFrames > 4800, null, { timeout: 10000 });
            const started = await readDebug (page);
            await duringPlay?.(page);
            const end = Date.now() + seconds * 1000;

            while (Date.now() < end)
            {
                await sleep (250);
                const { stats } = await readDebug (page);
                samples.push ({ at: seconds - (end - Date.now()) / 1000, ...stats });
            }

            return { started: started.stats, samples, last: samples.at (-1), host: host.output };
        }
        finally
        {
            await page.close();
            assert.equal (await host.stop(), 0, host.output);
        }
    }

    for (const speed of ["0.999", "1.001"])
    {
        it (`holds its delay with the DAW's clock at ${speed} of the sound card's, for 60 s`, async () =>
        {
            const { started, samples, last } = await play (["--speed", speed], 60);
            const figures = `started ${JSON.stringify ({ u: started.underruns, d: started.droppedFrames })}, `
                          + `last ${JSON.stringify ({ u: last.underruns, d: last.droppedFrames, skips: last.skips,
                                                      target: last.targetMs, buffered: last.bufferedMs, ratio: last.ratio })}`;

            // The player may raise its delay once in its first seconds, as it learns this machine's
            // arrivals; from then on it plays without a gap.
            const learned = samples.find ((s) => s.at >= 10);
            assert.equal (last.underruns, learned.underruns, `an underrun after the first 10 s: ${figures}`);
            assert.ok (learned.underruns <= 1, figures);
            assert.equal (last.droppedFrames, started.droppedFrames, `no frame skipped after the start: ${figures}`);
            assert.equal (last.skips, 0, figures);

            // Settled: after 20 s the queue keeps within 10 ms of the target the player holds.
            for (const s of samples.filter ((s) => s.at > 20))
                assert.ok (Math.abs (s.bufferedMs - s.targetMs) <= 10,
                           `at ${s.at.toFixed (1)} s: ${s.bufferedMs.toFixed (1)} ms queued, target ${s.targetMs.toFixed (1)} ms`);

            // The player reads the stream at the DAW's speed (within the ±0.2 % it allows itself).
            const ratios = samples.filter ((s) => s.at > 30).map ((s) => s.ratio);
            const mean = ratios.reduce ((a, b) => a + b, 0) / ratios.length;
            assert.ok (Math.abs (mean - Number (speed)) < 0.0005, `mean ratio ${mean}`);
            assert.ok (ratios.every ((r) => Math.abs (r - 1) <= 0.002 + 1e-9));
        });
    }

    it ("plays the same without a worker, with the sockets on the page's main thread", async () =>
    {
        const host = await startHost (["--signal", "sine:997:-6"]);
        const page = await browser.newPage (web.url + "?worker=0");

        try
        {
            await waitForLinkState (page, "connected");
            await page.waitForFunction (() => window.quilloryDebug.stats.playedFrames > 24000, null, { timeout: 10000 });
            const level = await measurePlayedLevel (page, 1000);
            const { stats } = await readDebug (page);
            assert.equal (stats.worker, false);
            assert.ok (Math.abs (level.db + 9.03) < 0.5, `measured ${level.db} dBFS`);
            assert.ok (stats.framesReceived > 24000 && stats.samplesReceived === stats.framesReceived * 2);
            assert.ok (await page.evaluate (() => window.quilloryDebug.recentHeard.length > 0), "transportheard without a worker too");
        }
        finally
        {
            await page.close();
            assert.equal (await host.stop(), 0, host.output);
        }
    });

    it ("plays on without a gap while the page's main thread is blocked for 300 ms every 2 s, for 30 s", async () =>
    {
        const { last, samples } = await play ([], 30, { duringPlay: (page) => page.evaluate (() =>
        {
            window.quilloryBusy = setInterval (() =>
            {
                const end = performance.now() + 300;
                while (performance.now() < end) {}
            }, 2000);
        }) });

        // Firefox hands a worker's WebSocket messages through the main thread all the same: there the
        // module keeps the sockets on the page, and the player's delay has to cover the stalls.
        assert.equal (last.worker, browserName !== "firefox", "where the sockets live");
        const learned = samples.find ((s) => s.at >= 10);
        assert.equal (last.underruns, learned.underruns, `an underrun after the first 10 s: ${JSON.stringify (last)}`);
        assert.ok (learned.underruns <= 1, JSON.stringify (last));
        assert.equal (last.skips, 0);
        assert.ok (last.playedFrames > 48000 * 29);
    });
});
