// The page cross-origin isolated and not: the stream reaches the player through shared memory where the
// browser allows it (the page is isolated), and in messages where it does not, with the same sound; one
// tab going from one to the other between two links.

import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { startWebServer, launchBrowser, startHost, hostAvailable, portsSkip, waitForLinkState, measurePlayedLevel,
         browserName } from "./lib.mjs";

const skip = hostAvailable() ? await portsSkip() : "host program or plug-in bundle not built";

describe (`the stream through shared memory and in messages (${browserName})`, { skip }, () =>
{
    let web, browser, host;

    before (async () =>
    {
        web = await startWebServer (undefined, { isolated: true });
        browser = await launchBrowser();
        host = await startHost (["--signal", "sine:997:-6"]);
    });

    after (async () =>
    {
        await browser?.close();
        await web?.close();

        if (host)
            assert.equal (await host.stop(), 0, host.output);
    });

    // What the page says about itself once it plays: isolated or not, how its stream reaches the player,
    // and the level it plays at. The player says "messages" until the link worker has switched to the
    // ring, a few messages after it starts (later on a busy machine): `path` is waited for (up to 15 s),
    // and what the page says then is what the test holds it to.
    async function playing (page, path)
    {
        await waitForLinkState (page, "connected");
        await page.waitForFunction (() => window.quilloryDebug.stats.playedFrames > 24000 && window.quilloryDebug.stats.path,
                                    null, { timeout: 15000 });
        await page.waitForFunction ((p) => window.quilloryDebug.stats.path === p, path, { timeout: 15000 }).catch (() => {});
        const level = await measurePlayedLevel (page, 1500);
        return page.evaluate ((db) => ({ isolated: window.crossOriginIsolated, path: window.quilloryDebug.stats.path,
                                          db, skips: window.quilloryDebug.stats.skips,
                                          dropped: window.quilloryDebug.stats.droppedFrames }), level.db);
    }

    it ("plays through shared memory on an isolated page and in messages on one that is not, a tab going from one to the other", async () =>
    {
        const page = await browser.newPage (web.url);

        try
        {
            const seen = [];

            for (const [query, isolated, path] of [["", true, "shared"], ["?isolated=0", false, "messages"], ["", true, "shared"]])
            {
                if (seen.length > 0)
                    await page.goto (web.url + query);

                const p = await playing (page, path);
                seen.push (p);
                console.log (`${browserName}${query || " (isolated)"}: ${JSON.stringify (p)}`);
                assert.equal (p.isolated, isolated);
                assert.equal (p.path, path);
                // The host's sine at -6 dBFS is -9 dB RMS.
                // (Skips and drops are printed, not held against it: this file runs beside builds, whose
                // stalls the timed files meet alone.)
                assert.ok (Math.abs (p.db + 9) < 0.5, `played at ${p.db.toFixed (2)} dB`);
            }
        }
        finally
        {
            await page.close();
        }
    });
});
