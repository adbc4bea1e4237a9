// Several instances, each on its own track: two host programs, "Guitar" started first (so on 47231) and
// "Lead Vocal" on the next port, with sines at different levels so that the page's level tells which it
// hears. The page lists them without taking a session, lets the person pick one, remembers the choice, and
// finds the track again when the ports change.

import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { startWebServer, launchBrowser, startHost, hostAvailable, portsSkip, browserName, readDebug,
         waitForLinkState, measurePlayedLevel } from "./lib.mjs";

const skip = hostAvailable() ? await portsSkip() : "host program or plug-in bundle not built";

// A -6 dBFS sine is -9 dBFS RMS; a -18 dBFS one -21.
const guitar = ["--track", "Guitar:#cc6633", "--signal", "sine:440:-18"];
const vocal = ["--track", "Lead Vocal:#3366cc", "--signal", "sine:997:-6"];
const guitarDb = -21, vocalDb = -9;

describe (`${browserName}: several instances, each known by its track`, { skip }, () =>
{
    let web, browser, hosts = [];

    async function startHosts (...argLists)
    {
        for (const args of argLists)
            hosts.push (await startHost (args));
    }

    async function stopHosts ()
    {
        for (const host of hosts.splice (0))
            assert.equal (await host.stop(), 0, host.output);
    }

    before (async () =>
    {
        web = await startWebServer();
        browser = await launchBrowser();
        await startHosts (guitar, vocal);
    });

    after (async () =>
    {
        await browser?.close();
        await stopHosts();
        await web?.close();
    });

    // Waits until the page plays the track of that name and checks its level.
    async function hears (page, name, db)
    {
        await waitForLinkState (page, "connected");
        await page.waitForFunction ((n) => window.quilloryDebug.bridge.track?.name === n && window.quilloryDebug.stats.playedFrames > 4800,
                                    name, { timeout: 15000 });
        const level = await measurePlayedLevel (page);
        assert.ok (Math.abs (level.db - db) < 1.5, `${name}: ${level.db.toFixed (1)} dBFS RMS, not ${db}`);
    }

    it ("lists both tracks with their colours, and a page that asks for the second by name hears it", async () =>
    {
        const page = await browser.newPage (`${web.url}?track=Lead%20Vocal`);

        try
        {
            await hears (page, "Lead Vocal", vocalDb);
            const { hello } = await readDebug (page);
            assert.deepEqual (hello.track, { name: "Lead Vocal", colour: "#3366cc" });

            await page.waitForFunction (() => window.quilloryDebug.instances.length === 2, null, { timeout: 5000 });
            const instances = await page.evaluate (() => window.quilloryDebug.instances);
            assert.deepEqual (instances.map ((i) => [i.port, i.track, i.busy]),
                              [[47231, { name: "Guitar", colour: "#cc6633" }, false],
                               [47232, { name: "Lead Vocal", colour: "#3366cc" }, true]]);
            assert.equal (await page.isVisible ("#tracks"), true);
        }
        finally
        {
            await page.close();
        }
    });

    it ("listing again and again leaves the served page's audio without a gap", async () =>
    {
        const served = await browser.newPage (`${web.url}?track=Guitar`);
        // A document of the same origin that does nothing by itself (the style sheet): it lists, it doesn't play.
        const lister = await browser.newPage (web.url + "style.css");

        try
        {
            await hears (served, "Guitar", guitarDb);
            const before = (await readDebug (served)).stats;
            const started = Date.now();

            // The other page lists the instances ten times over a few seconds.
            const counts = await lister.evaluate (async () =>
            {
                const { QuilloryBridge } = await import ("./quillory-bridge.js");
                const counts = [];
                for (let i = 0; i < 10; ++i)
                {
                    counts.push ((await QuilloryBridge.list()).length);
                    await new Promise ((r) => setTimeout (r, 200));
                }
                return counts;
            });
            assert.deepEqual (counts, Array (10).fill (2));

            // The stream went on whole: the frames of the time that passed arrived (less the last
            // counts' report, 50 ms, and the arrivals' jitter).
            const after = (await readDebug (served)).stats;
            const seconds = (Date.now() - started) / 1000;
            const arrived = after.framesReceived - before.framesReceived;
            assert.ok (arrived >= (seconds - 0.25) * 48000, `${arrived} frames arrived in ${seconds.toFixed (2)} s`);
            assert.equal ((await readDebug (served)).linkState, "connected");

            // Chromium plays it without an underrun. In Firefox a worker's socket messages pass through its
            // page's main thread, which another page of the same site (in the same process) holds up now
            // and then: an underrun there is the browser's, as the stream above shows.
            if (browserName === "chromium")
                assert.equal (after.underruns, before.underruns, "no underrun while listed");
        }
        finally
        {
            await lister.close();
            await served.close();
        }
    });

    it ("the picker switches tracks, the choice is remembered, and found again wherever its port is", async () =>
    {
        let page = await browser.newPage (web.url);

        try
        {
            await waitForLinkState (page, "connected");
            await page.waitForFunction (() => document.querySelectorAll ("#track-list button").length === 2, null, { timeout: 5000 });
            await page.click ('#track-list button[data-track="Lead Vocal"]');
            await hears (page, "Lead Vocal", vocalDb);
            await page.close();

            // The next visit, with nothing in the address: the remembered track, not the first port.
            page = await browser.newPage (web.url);
            await hears (page, "Lead Vocal", vocalDb);
            assert.equal ((await readDebug (page)).port, 47232);

            // The DAW comes back with the tracks in the other order: the page follows its track to 47231.
            await stopHosts();
            await startHosts (vocal, guitar);
            await page.waitForFunction (() => window.quilloryDebug.bridge.port === 47231
                                              && window.quilloryDebug.bridge.state === "connected", null, { timeout: 20000 });
            await hears (page, "Lead Vocal", vocalDb);
        }
        finally
        {
            await page.close();
        }
    });
});
