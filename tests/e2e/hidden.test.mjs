// The page behind the DAW: a user keeps the web app's tab hidden for most of a session (another tab in
// front of it). The browser then runs the page's own timers at most once a second, and Chrome, after five
// minutes, chained ones once a minute. The page runs here in a browser as a user has it (as-user.mjs: no
// flag that turns that off) and is hidden as a user hides it, by a tab opened over it.

import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { startWebServer, startHost, hostAvailable, portsSkip, sleep, waitFor, browserName } from "./lib.mjs";
import { launchAsUser } from "./as-user.mjs";
import { hiddenFigures, installHiddenLog, latenessLine, percentile, pageTimerRate, reconnectWhileHidden } from "./hidden-lib.mjs";

const skip = hostAvailable() ? await portsSkip() : "host program or plug-in bundle not built";

describe (`${browserName}: the page hidden behind another tab`, { skip }, () =>
{
    let web, browser;

    before (async () =>
    {
        web = await startWebServer();
        browser = await launchAsUser (browserName);
    });

    after (async () =>
    {
        await browser?.close();
        await web?.close();
    });

    it ("hears transport on time and plays on while hidden, finds the bridge again, duplicates nothing when hidden again and again, and stays taken", async () =>
    {
        // The transport starts or stops every 2 s: transport messages, and their audio heard, all along.
        const hostArgs = ["--signal", "sine:997:-6", "--toggle-transport", "2"];
        let host = await startHost (hostArgs);
        const page = await browser.open (web.url);

        try
        {
            await waitFor ("the link", () => page.evaluate (() => window.quilloryDebug?.linkState === "connected"), { timeoutMs: 15000 });
            await waitFor ("audio playing", () => page.evaluate (() => window.quilloryDebug.stats.playedFrames > 48000), { timeoutMs: 15000 });
            await installHiddenLog (page);

            // 20 s in front, then 40 s behind another tab.
            await sleep (20000);
            const visible = await hiddenFigures (page, "visible");
            const visibleTimers = await pageTimerRate (page);
            await page.cover();
            assert.equal (await page.evaluate (() => document.visibilityState), "hidden", "the page is hidden behind the tab over it");
            const hiddenTimers = await pageTimerRate (page);
            await sleep (37000);
            const hidden = await hiddenFigures (page, "hidden");

            const line = (name, f, timers) => `${name}: ${latenessLine (f)}; the page's own 10 ms timer ran ${timers} times in 2 s`;
            console.log (line ("visible", visible, visibleTimers));
            console.log (line ("hidden", hidden, hiddenTimers));

            assert.ok (visible.count > 20 && hidden.count > 40, "transportheard came while visible and while hidden");
            assert.ok (percentile (hidden.lateness, 0.95) <= 30, "within 30 ms at the 95th percentile while hidden");
            assert.ok (percentile (hidden.lateness, 1) <= 100, "never more than 100 ms late while hidden");
            assert.ok (hidden.underruns <= visible.underruns + 1, "no more underruns hidden than visible, but one");
            assert.equal (hidden.skips, 0, "no audio skipped while hidden");

            // The host program goes away and comes back while the page is hidden.
            const back = await reconnectWhileHidden (page, host, () => startHost (hostArgs));
            host = back.host;
            console.log (`hidden: connected again ${back.afterReturnMs} ms after the host program was back `
                         + `(${back.afterDueMs} ms after the page's retry was due)`);
            assert.ok (back.afterDueMs <= 3000, "connected again within 3 s of the host's return and the page's next try");

            // Shown and hidden again five times: one socket, one of each event, as before.
            const before = await page.evaluate (() => ({ opened: window.quilloryDebug.stats.socketsOpened,
                                                          states: window.quilloryDebug.states.length }));

            for (let i = 0; i < 5; ++i)
            {
                await page.uncover();
                assert.equal (await page.evaluate (() => document.visibilityState), "visible");
                await sleep (1000);
                await page.cover();
                assert.equal (await page.evaluate (() => document.visibilityState), "hidden");
                await sleep (1000);
            }

            await page.evaluate (() => { window.hiddenLog.transports = 0; window.hiddenLog.heardCount = 0; });
            await sleep (6000);
            const afterCycles = await page.evaluate (() => ({ opened: window.quilloryDebug.stats.socketsOpened,
                                                               states: window.quilloryDebug.states.length,
                                                               transports: window.hiddenLog.transports,
                                                               heard: window.hiddenLog.heardCount,
                                                               linkState: window.quilloryDebug.linkState }));
            console.log (`after five times shown and hidden: ${JSON.stringify (afterCycles)}`);
            assert.equal (afterCycles.linkState, "connected");
            assert.equal (afterCycles.opened, before.opened, "no socket opened");
            assert.equal (afterCycles.states, before.states, "no change of the link's state");
            // Every transport message of those 6 s is heard once (none twice: no timer doubled), but those
            // whose audio was still on its way at either end.
            assert.ok (afterCycles.transports > 20, `${afterCycles.transports} transport messages`);
            assert.ok (Math.abs (afterCycles.heard - afterCycles.transports) <= 3,
                       `${afterCycles.heard} heard of ${afterCycles.transports}`);

            // Taken over by another page while hidden: it says so and stays so, as in front.
            const other = await browser.open (web.url + "?takeover=1");

            try
            {
                await waitFor ("the other page served", () => other.evaluate (() => window.quilloryDebug?.linkState === "connected"), { timeoutMs: 15000 });
                await waitFor ("the hidden page taken", () => page.evaluate (() => window.quilloryDebug.linkState === "taken"), { timeoutMs: 5000 });
                assert.equal (await page.evaluate (() => document.visibilityState), "hidden");
                await sleep (4000);
                assert.equal (await page.evaluate (() => window.quilloryDebug.linkState), "taken", "no search after being taken");
                assert.equal (await other.evaluate (() => window.quilloryDebug.linkState), "connected");
            }
            finally
            {
                await other.close();
            }
        }
        finally
        {
            await page.close();
            assert.equal (await host.stop(), 0, host.output);
        }
    });
});
