// One page at a time: a second page is turned away as busy and can take over; the page's status reaches
// the plug-in, whose window (rendered under Xvfb) shows it; a sample-rate change in the host reaches
// the page, which goes on playing at the new rate.

import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { startWebServer, launchBrowser, startHost, hostAvailable, portsSkip, readDebug, waitForLinkState,
         measurePlayedLevel, waitFor, sleep, startXvfb, grabWindow, averageColour, colourDistance, browserName } from "./lib.mjs";

const skip = hostAvailable() ? await portsSkip() : "host program or plug-in bundle not built";

const framesReceived = async (page) => (await readDebug (page)).stats.framesReceived;

describe (`${browserName}: page and plug-in: one page at a time`, { skip }, () =>
{
    let web, browser, host;

    before (async () =>
    {
        web = await startWebServer();
        browser = await launchBrowser();
        host = await startHost (["--signal", "sine:997:-6"]);
    });

    after (async () =>
    {
        await browser?.close();
        await web?.close();
        await host?.stop();
    });

    it ("turns a second page away as busy; it takes over and the first shows taken", async () =>
    {
        const first = await browser.newPage (web.url);
        await waitForLinkState (first, "connected");

        const second = await browser.newPage (web.url);
        await waitForLinkState (second, "busy");

        const busy = await readDebug (second);
        assert.equal (busy.busyGreetings.length, 1);
        assert.equal (busy.busyGreetings[0].busy, true);
        assert.equal (Object.keys (busy.busyGreetings[0]).at (-1), "busy", "busy is the greeting's last member");
        assert.ok (await second.isVisible ("#takeover"));
        assert.match (await second.textContent ("#link-explain"), /Another page is connected/);

        // The first page is not disturbed and the busy page does not retry by itself.
        const before = await framesReceived (first);
        await sleep (1500);
        assert.equal ((await readDebug (first)).linkState, "connected");
        assert.ok (await framesReceived (first) > before + 24000);
        assert.equal ((await readDebug (second)).linkState, "busy");
        assert.equal ((await readDebug (second)).hellos.length, 0);

        await second.click ("#takeover");
        await waitForLinkState (second, "connected");
        await waitForLinkState (first, "taken");
        assert.match (await first.textContent ("#link-explain"), /took the session over/);
        assert.ok (await first.isVisible ("#takeover"));

        // The new page plays; the old one stays disconnected.
        await second.waitForFunction (() => window.quilloryDebug.stats.playedFrames > 4800, null, { timeout: 10000 });
        const level = await measurePlayedLevel (second, 1000);
        assert.ok (Math.abs (level.db + 9.03) < 0.5, `measured ${level.db} dBFS`);
        await sleep (1500);
        const old = await readDebug (first);
        assert.equal (old.linkState, "taken");
        assert.equal (old.takenCount, 1);
        assert.equal (old.hellos.length, 1, "the page that lost the session does not reconnect");

        // And it can take the session back.
        await first.click ("#takeover");
        await waitForLinkState (first, "connected");
        await waitForLinkState (second, "taken");

        await first.close();
        await second.close();
    });

    it ("a page that closes frees the bridge for the next one", async () =>
    {
        const first = await browser.newPage (web.url);
        await waitForLinkState (first, "connected");
        await first.close();

        const next = await browser.newPage (web.url);
        await waitForLinkState (next, "connected");
        assert.equal ((await readDebug (next)).busyGreetings.length, 0);
        await next.close();
    });
});

describe (`${browserName}: page and plug-in: a sample-rate change in the host`, { skip }, () =>
{
    it ("reaches the page as a format message; playback goes on at the new rate", async () =>
    {
        const web = await startWebServer();
        const browser = await launchBrowser();
        const host = await startHost (["--signal", "sine:997:-6", "--rate", "48000", "--rate-change", "4:44100"]);

        try
        {
            const page = await browser.newPage (web.url);
            await waitForLinkState (page, "connected");
            const d = await readDebug (page);
            assert.equal (d.hello.sampleRate, 48000);
            assert.equal (d.contextRate, 48000);

            await page.waitForFunction (() => window.quilloryDebug.formats.length > 0, null, { timeout: 15000 });
            const after = await readDebug (page);
            assert.deepEqual (after.formats, [{ type: "format", sampleRate: 44100 }]);
            assert.equal (await page.textContent ("#rate"), "44100 Hz");

            await waitFor ("a 44.1 kHz AudioContext that plays", async () =>
            {
                const x = await readDebug (page);
                return x.contextRate === 44100 && x.contextState === "running" && x.stats.playedFrames > 4410;
            });

            const atChange = await framesReceived (page);
            const level = await measurePlayedLevel (page, 1500);
            assert.ok (Math.abs (level.db + 9.03) < 0.5, `measured ${level.db} dBFS at 44.1 kHz`);
            const received = (await framesReceived (page)) - atChange;
            // About 1.5 s of audio at 44.1 kHz arrived meanwhile (generous bounds: the machine is shared).
            assert.ok (received > 44100 * 0.8 && received < 44100 * 2.5, `${received} frames in 1.5 s`);
            assert.equal ((await readDebug (page)).linkState, "connected");
        }
        finally
        {
            await browser.close();
            await web.close();
            assert.equal (await host.stop(), 0, host.output);
        }
    });
});

// This is about the plug-in's window more than the page: one browser is enough.
const windowSkip = skip || (browserName !== "chromium" && "the plug-in's window is checked with Chromium only");

describe (`${browserName}: page and plug-in: the page's status in the plug-in's window`, { skip: windowSkip }, () =>
{
    const green = 0x4cd07d;
    const windowName = "Quillory Voreziv";
    let xvfb, web, browser, host, editor;

    before (async () =>
    {
        xvfb = await startXvfb();
        web = await startWebServer();
        browser = await launchBrowser();
        host = await startHost (["--signal", "demo", "--window"], { env: { DISPLAY: xvfb.display } });
        const window = await waitFor ("the plug-in's window", () => grabWindow (xvfb.display, windowName).catch (() => null));

        // The editor is 440 by 252; anything the window has beyond that is a title bar above it.
        editor = { x: Math.max (0, Math.floor ((window.width - 440) / 2)), y: Math.max (0, window.height - 252) };
    });

    after (async () =>
    {
        await browser?.close();
        await web?.close();
        await host?.stop();
        await xvfb?.stop();
    });

    // The centre of the 10 by 10 status dot at 34,90 of the editor (its edge is anti-aliased).
    async function dotColour ()
    {
        const screen = await grabWindow (xvfb.display, windowName);
        return averageColour (screen, editor.x + 37, editor.y + 93, 4, 4);
    }

    const hex = (c) => "0x" + c.toString (16).padStart (6, "0");

    // The pixels of the card's headline, right of the dot (the card's inner area is 34,84 258x60).
    async function headlinePixels ()
    {
        const screen = await grabWindow (xvfb.display, windowName);
        const rows = [];

        for (let y = editor.y + 84; y < editor.y + 106; ++y)
        {
            const start = (y * screen.width + editor.x + 48) * 3;
            rows.push (screen.rgb.subarray (start, start + 244 * 3));
        }

        return Buffer.concat (rows);
    }

    async function waitForHeadline (what, test)
    {
        let last;
        await waitFor (what, async () => test (last = await headlinePixels()), { timeoutMs: 5000, intervalMs: 150 });
        return last;
    }

    async function waitForDot (isGreen)
    {
        let last;

        try
        {
            await waitFor (`the status dot to turn ${isGreen ? "green" : "from green"}`, async () =>
            {
                last = await dotColour();
                return (colourDistance (last, green) <= 12) === isGreen;
            }, { timeoutMs: 5000, intervalMs: 150 });
        }
        catch (e)
        {
            throw new Error (`${e.message}; the dot is ${hex (last)}`);
        }
    }

    it ("turns the dot green while the page reports sharing, and back when it stops or leaves", async () =>
    {
        await waitForDot (false);
        const page = await browser.newPage (web.url);
        await waitForLinkState (page, "connected");
        await sleep (300);
        const connectedColour = await dotColour();
        assert.ok (colourDistance (connectedColour, green) > 12, `connected without sharing: ${hex (connectedColour)}`);

        await page.fill ("#song", "Summer Rain");
        await page.check ("#sharing");
        await waitForDot (true);
        assert.ok ((await readDebug (page)).stats.statusSent >= 1);

        // The song's name is in the headline: another name draws other pixels, the same name the same.
        await sleep (300);
        const summerRain = await headlinePixels();
        await page.fill ("#song", "Autumn Leaves, take 2");
        const autumn = await waitForHeadline ("the headline to change with the song", (p) => ! p.equals (summerRain));
        await page.fill ("#song", "Summer Rain");
        await waitForHeadline ("the headline to show the first song again", (p) => p.equals (summerRain));
        assert.ok (! autumn.equals (summerRain));

        await page.uncheck ("#sharing");
        await waitForDot (false);

        // The plug-in forgets sharing when the link ends.
        await page.check ("#sharing");
        await waitForDot (true);
        await page.close();
        await waitForDot (false);
    });
});
