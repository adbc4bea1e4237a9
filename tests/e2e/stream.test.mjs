// The reference page in the browser (Chromium or Firefox, see lib.mjs), connected to the plug-in running in the host program: greeting,
// transport and the level of the audio that the page plays.

import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { startWebServer, launchBrowser, startHost, hostAvailable, portsSkip, readDebug, waitForLinkState,
         measurePlayedLevel, waitFor, sleep, browserName } from "./lib.mjs";

const skip = hostAvailable() ? await portsSkip() : "host program or plug-in bundle not built";

describe (`${browserName}: page and plug-in: greeting, transport and audio`, { skip }, () =>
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

    // Runs the host with `args`, opens a page, waits until it is served and plays; returns both.
    async function connect (args)
    {
        const host = await startHost (args);
        const page = await browser.newPage (web.url);

        try
        {
            await waitForLinkState (page, "connected");
            await page.waitForFunction (() => window.quilloryDebug.stats.playedFrames > 4800, null, { timeout: 10000 });
        }
        catch (e)
        {
            const d = await readDebug (page);
            await page.close();
            await host.stop();
            throw new Error (`${e.message}\npage: ${JSON.stringify (d)}\nhost: ${host.output}`);
        }

        return { host, page };
    }

    // A sine of peak A has an RMS of A/sqrt(2), 3.01 dB below its peak.
    const levelCases = [
        { name: "stereo sine at -6 dBFS", args: ["--signal", "sine:997:-6"], rmsDb: -9.03 },
        { name: "send gain of -6 dB takes 6 dB off", args: ["--signal", "sine:997:-6", "--set", "sendGain=-6"], rmsDb: -15.05 },
        { name: "send gain of +6 dB adds 6 dB", args: ["--signal", "sine:997:-12", "--set", "sendGain=6"], rmsDb: -9.03 },
        { name: "mono track reaches the page as two equal channels", args: ["--signal", "sine:997:-6", "--channels", "1"], rmsDb: -9.03 },
        { name: "44.1 kHz host plays at 44.1 kHz", args: ["--signal", "sine:997:-6", "--rate", "44100"], rmsDb: -9.03, rate: 44100 },
        { name: "muted send plays silence", args: ["--signal", "sine:997:-6", "--set", "sendMute=1"], rmsDb: -Infinity },
    ];

    for (const c of levelCases)
    {
        it (`plays the host's audio at the right level: ${c.name}`, async () =>
        {
            const { host, page } = await connect (c.args);

            try
            {
                const rate = c.rate ?? 48000;
                const d = await readDebug (page);
                assert.equal (d.hello.app, "quillory-session");
                assert.equal (d.hello.version, 1);
                assert.equal (d.hello.sampleRate, rate);
                assert.equal (d.hello.channels, 2);
                assert.equal (typeof d.hello.host, "string");
                assert.ok (! ("busy" in d.hello));
                assert.equal (d.contextRate, rate, "the page's AudioContext runs at the stream's rate");
                assert.equal (d.contextState, "running");

                const level = await measurePlayedLevel (page, 1500);

                if (c.rmsDb === -Infinity)
                    assert.equal (level.db, -Infinity, `expected silence, measured ${level.db} dBFS`);
                else
                    assert.ok (Math.abs (level.db - c.rmsDb) < 0.5, `measured ${level.db.toFixed (2)} dBFS, expected ${c.rmsDb}`);

                // Samples keep coming, and the stream is what the page plays.
                const later = await readDebug (page);
                assert.ok (later.stats.framesReceived > d.stats.framesReceived + rate / 2);
                assert.ok (later.stats.playedFrames > d.stats.playedFrames + rate / 2);
                assert.equal (later.stats.samplesReceived, later.stats.framesReceived * 2);

                // What piled up while the player was loading is trimmed at the start, not reported as lost.
                if (c === levelCases[0])
                    assert.equal (later.stats.droppedFrames, 0);
            }
            finally
            {
                await page.close();
                assert.equal (await host.stop(), 0, host.output);
            }
        });
    }

    it ("follows the transport: tempo, time signature, position and message rate while playing", async () =>
    {
        const { host, page } = await connect (["--signal", "demo", "--bpm", "90", "--timesig", "6/8"]);

        try
        {
            await page.evaluate (() => { window.quilloryDebug.forgetTransports(); });
            await sleep (2000);
            const ts = await page.evaluate (() => window.quilloryDebug.recentTransports);

            assert.ok (ts.length >= 10 && ts.length <= 40, `${ts.length} transport messages in 2 s`);

            for (const t of ts)
            {
                assert.equal (t.playing, true);
                assert.equal (t.bpm, 90);
                assert.equal (t.num, 6);
                assert.equal (t.den, 8);
                // A 6/8 bar is three quarter notes, a beat half a quarter note.
                const barStart = (t.bar - 1) * 3;
                assert.ok (t.ppq >= barStart - 1e-6 && t.ppq < barStart + 3 + 1e-6, `bar ${t.bar} at ppq ${t.ppq}`);
                assert.equal (t.beat, Math.min (6, Math.floor ((t.ppq - barStart) / 0.5 + 1e-9) + 1), `beat at ppq ${t.ppq}`);
            }

            // 90 bpm is 1.5 quarter notes a second of audio.
            const first = ts[0], last = ts[ts.length - 1];
            const speed = (last.ppq - first.ppq) / ((last.receivedAt - first.receivedAt) / 1000);
            assert.ok (Math.abs (speed - 1.5) < 0.3, `position moves at ${speed.toFixed (2)} quarter notes a second`);

            // The page shows it.
            assert.equal (await page.textContent ("#timesig"), "6/8");
            assert.equal (await page.textContent ("#tempo"), "90 bpm");
            assert.equal (await page.textContent ("#play-state"), "Playing");
            // The position moves on meanwhile: it and the last message are read in one go.
            const shown = await page.evaluate (() => ({ position: document.getElementById ("position").textContent,
                                                         last: window.quilloryDebug.recentTransports.at (-1) }));
            assert.equal (shown.position, `${shown.last.bar}.${shown.last.beat}`);
        }
        finally
        {
            await page.close();
            assert.equal (await host.stop(), 0, host.output);
        }
    });

    it ("shows a stopped transport, reported about once a second", async () =>
    {
        const host = await startHost (["--signal", "demo", "--stopped"]);
        const page = await browser.newPage (web.url);

        try
        {
            await waitForLinkState (page, "connected");
            await page.evaluate (() => { window.quilloryDebug.forgetTransports(); });
            await sleep (3200);
            const ts = await page.evaluate (() => window.quilloryDebug.recentTransports);
            assert.ok (ts.length >= 2 && ts.length <= 5, `${ts.length} transport messages in 3.2 s`);
            assert.ok (ts.every ((t) => t.playing === false));
            assert.equal (await page.textContent ("#play-state"), "Stopped");
        }
        finally
        {
            await page.close();
            assert.equal (await host.stop(), 0, host.output);
        }
    });

    it ("finds the bridge on a later port and reconnects after the host comes back", async () =>
    {
        // Another instance's bridge (a plain listener here) holds the first port; the page must go on
        // to the next one. Then the host program ends and starts again: the page finds it by itself.
        const { createServer } = await import ("node:net");
        const blocker = createServer ((s) => s.destroy());
        await new Promise ((r) => blocker.listen (47231, "127.0.0.1", r));

        let host = await startHost (["--signal", "sine:997:-6"]);
        const page = await browser.newPage (web.url);

        try
        {
            await waitForLinkState (page, "connected");
            assert.equal ((await readDebug (page)).port, 47232);

            await host.stop();
            await waitFor ("the page to notice", async () => (await readDebug (page)).linkState !== "connected");
            host = await startHost (["--signal", "sine:997:-6"]);
            await waitForLinkState (page, "connected", 20000);
            await page.waitForFunction (() => window.quilloryDebug.stats.playedFrames > 4800, null, { timeout: 10000 });
            const level = await measurePlayedLevel (page, 1000);
            assert.ok (Math.abs (level.db + 9.03) < 0.5, `measured ${level.db} dBFS`);
        }
        finally
        {
            await page.close();
            await host.stop();
            await new Promise ((r) => blocker.close (r));
        }
    });
});
