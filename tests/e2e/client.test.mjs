// The client module in the browser (Chromium or Firefox, see lib.mjs) against a stand-in bridge written here, for what the real plug-in
// cannot easily be made to do on cue: a foreign server on a port, a bridge that vanishes and comes back,
// malformed messages, odd binary lengths.

import { describe, it, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startWebServer, launchBrowser, browserName, readDebug, waitForLinkState, measurePlayedLevel, waitFor, sleep, portsSkip } from "./lib.mjs";
import { startStandIn, greet, helloText, streamSine, audioFrame, textFrame } from "./stand-in-bridge.mjs";

// The stand-ins take fixed ports of the bridge's range, and the page goes to the first that answers.
const skip = await portsSkip();

describe (`${browserName}: client module against a stand-in bridge`, { skip }, () =>
{
    let web, browser;
    const cleanups = [];
    const track = (x) => { cleanups.push (x); return x; };

    before (async () =>
    {
        web = await startWebServer();
        browser = await launchBrowser();
    });

    // Pages first: a page whose stand-in went away would search again, and might still be searching
    // when the next test's stand-in listens.
    afterEach (async () =>
    {
        const pages = cleanups.filter ((x) => typeof x.evaluate === "function");

        for (const page of pages)
            await page.close();

        for (const x of cleanups.splice (0).reverse())
            if (! pages.includes (x))
                await x.close();
    });

    after (async () =>
    {
        await browser?.close();
        await web?.close();
    });

    it ("skips closed ports and servers that are not the bridge, then plays at the announced rate", async () =>
    {
        track (await startStandIn (47231, { hello: { app: "something-else" } }));
        let stream;
        const bridge = track (await startStandIn (47233, { onClient: (c) =>
        {
            greet (c, { sampleRate: 44100 });
            stream = streamSine (c, { rate: 44100, amplitude: 0.25 });
        } }));
        cleanups.push ({ close: async () => stream?.stop() });

        const page = track (await browser.newPage (web.url));
        await waitForLinkState (page, "connected");
        const d = await readDebug (page);
        assert.equal (d.port, 47233);
        assert.equal (bridge.clients[0].origin, new URL (web.url).origin);

        await page.waitForFunction (() => window.quilloryDebug.stats.playedFrames > 4410, null, { timeout: 10000 });
        assert.equal ((await readDebug (page)).contextRate, 44100);
        const level = await measurePlayedLevel (page, 1000);
        assert.ok (Math.abs (level.db + 15.05) < 0.3, `measured ${level.db} dBFS`);
        assert.equal (await page.textContent ("#rate"), "44100 Hz");
        assert.equal (await page.textContent ("#host"), "Stand-in");
    });

    it ("explains that no bridge was found, and connects by itself once one appears", async () =>
    {
        const page = track (await browser.newPage (web.url));
        await waitForLinkState (page, "noBridge");
        assert.match (await page.textContent ("#link-explain"), /No bridge found on any port \(127\.0\.0\.1:47231–47235\)/);

        // The page searches again after 0.5, 1, 2, 4 and then every 8 s; by then Chromium holds its new
        // sockets back for a while (the searches failed), and the page must still find the bridge.
        await sleep (1200);
        track (await startStandIn (47234));
        await waitForLinkState (page, "connected", 8000 + 5 * 1000 + 5000);
        assert.equal ((await readDebug (page)).port, 47234);
    });

    it ("stays busy after a busy greeting until asked to take over", async () =>
    {
        const requests = [];
        const bridge = track (await startStandIn (47231, { onClient: (c) =>
        {
            requests.push (c.takeover);

            if (c.takeover)
            {
                greet (c);
                return;
            }

            c.sendText (helloText ({}, true));
            setTimeout (() => c.close(), 20);
        } }));

        const page = track (await browser.newPage (web.url));
        await waitForLinkState (page, "busy");
        await sleep (2000);
        assert.deepEqual (requests, [false], "no retry while busy");

        await page.click ("#takeover");
        await waitForLinkState (page, "connected");
        assert.deepEqual (requests, [false, true]);
        assert.equal (bridge.clients.length, 2);
    });

    it ("stays disconnected after taken", async () =>
    {
        const bridge = track (await startStandIn (47231, { onClient: (c) =>
        {
            greet (c);
            setTimeout (() => { c.sendText ('{"type":"taken"}'); setTimeout (() => c.close(), 20); }, 500);
        } }));

        const page = track (await browser.newPage (web.url));
        await waitForLinkState (page, "taken");
        await sleep (2500);
        assert.equal ((await readDebug (page)).linkState, "taken");
        assert.equal (bridge.clients.length, 1);
    });

    it ("ignores malformed messages and odd binary lengths, and re-creates audio on a format message", async () =>
    {
        let client;
        track (await startStandIn (47231, { onClient: (c) => { client = c; greet (c); } }));
        const page = track (await browser.newPage (web.url));
        await waitForLinkState (page, "connected");

        client.sendText ("hello");
        client.sendText ("[1,2,3]");
        client.sendText ('{"type":"unknown","x":1}');
        client.send (audioFrame ([0.1, 0.2, 0.3]));   // one whole stereo frame and a stray float
        client.send (textFrame ('{"type":"format","sampleRate":0}'));
        await page.waitForFunction (() => window.quilloryDebug.stats.binaryFrames === 1);
        let d = await readDebug (page);
        assert.equal (d.linkState, "connected");
        assert.equal (d.stats.framesReceived, 1);
        assert.equal (d.contextRate, 48000, "a format message with an impossible rate changes nothing");

        client.sendText ('{"type":"format","sampleRate":32000}');
        const stream = streamSine (client, { rate: 32000, amplitude: 0.5 });

        try
        {
            await page.waitForFunction (() => window.quilloryDebug.contextRate === 32000
                                              && window.quilloryDebug.stats.playedFrames > 3200, null, { timeout: 10000 });
            const level = await measurePlayedLevel (page, 1000);
            assert.ok (Math.abs (level.db + 9.03) < 0.3, `measured ${level.db} dBFS`);
            d = await readDebug (page);
            assert.equal (d.formats.length, 2);
            assert.equal (await page.textContent ("#rate"), "32000 Hz");
        }
        finally
        {
            stream.stop();
        }
    });

    it ("sends status on each change and again after the link comes back", async () =>
    {
        const bridge = track (await startStandIn (47231));
        const page = track (await browser.newPage (web.url));
        await waitForLinkState (page, "connected");

        await page.check ("#sharing");
        await page.fill ("#song", "Summer Rain");
        await page.waitForFunction (() => window.quilloryDebug.stats.statusSent === 2);
        await sleep (300);
        assert.deepEqual (bridge.clients[0].received, [
            { type: "status", sharing: true, song: "" },
            { type: "status", sharing: true, song: "Summer Rain" },
        ]);

        bridge.clients[0].close();
        // The page says when it tries again while the link is lost (half a second, the first time): read
        // in the same look as the state, which the retry moves on.
        await page.waitForFunction (() => window.quilloryDebug.linkState === "lost"
                                          && /Trying again in/.test (document.querySelector ("#link-explain").textContent),
                                    null, { timeout: 15000, polling: 20 });
        await waitForLinkState (page, "connected", 10000);
        await sleep (300);
        assert.deepEqual (bridge.clients[1].received, [{ type: "status", sharing: true, song: "Summer Rain" }]);
    });
});

describe (`${browserName}: client module in a browser that wants a click before it plays sound`, { skip }, () =>
{
    it ("waits suspended without queueing audio, offers to turn sound on, then plays", async () =>
    {
        const web = await startWebServer();
        const browser = await launchBrowser ({ autoplay: false });
        let stream;
        const bridge = await startStandIn (47231, { onClient: (c) => { greet (c); stream = streamSine (c, { amplitude: 0.5 }); } });

        try
        {
            // Both drivers evaluate scripts in the page as if the user had acted, which lets audio
            // start; so nothing is evaluated until the page has greeted the stand-in and made its
            // AudioContext. The stand-in's own record says when.
            const page = await browser.newPage (web.url);
            await waitFor ("the page to reach the stand-in", () => bridge.clients.length > 0);
            await sleep (1000);
            let d = await readDebug (page);
            assert.equal (d.linkState, "connected");
            assert.equal (d.contextState, "suspended");
            assert.ok (d.stats.framesReceived > 24000);
            assert.equal (d.stats.playedFrames, 0);
            assert.equal (d.stats.bufferedFrames, 0);
            assert.ok (await page.isVisible ("#sound"));

            await page.click ("#sound");
            await page.waitForFunction (() => window.quilloryDebug.stats.playedFrames > 4800, null, { timeout: 10000 });
            d = await readDebug (page);
            assert.equal (d.contextState, "running");
            assert.ok (d.stats.bufferedMs < 400, `${d.stats.bufferedMs} ms buffered after the start`);
            assert.ok (! await page.isVisible ("#sound"));
        }
        finally
        {
            stream?.stop();
            await browser.close();
            await bridge.close();
            await web.close();
        }
    });
});
