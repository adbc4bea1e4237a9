// The page hidden for more than five minutes: Chrome then runs a hidden page's chained timers once a
// minute (intensive throttling), where the first five minutes ran them once a second. The link's waits
// (the retry's back-off, unanswered ports) run on the link worker's timers, which the browser leaves
// alone: the page finds the bridge again as quickly as in front. Firefox has no such stage (its hidden
// tabs' timers stay at once a second, which hidden.test.mjs sees): this runs in Chromium only.

import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { startWebServer, startHost, hostAvailable, portsSkip, sleep, waitFor, browserName } from "./lib.mjs";
import { launchAsUser } from "./as-user.mjs";
import { hiddenFigures, installHiddenLog, latenessLine, reconnectWhileHidden } from "./hidden-lib.mjs";

const skip = browserName !== "chromium" ? "Chrome's stage after five minutes hidden: Chromium only"
           : hostAvailable() ? await portsSkip() : "host program or plug-in bundle not built";

describe (`${browserName}: the page hidden for more than five minutes`, { skip }, () =>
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

    it ("finds the bridge again within 3 s of its return", async () =>
    {
        const hostArgs = ["--signal", "sine:997:-6", "--toggle-transport", "4"];
        let host = await startHost (hostArgs);
        const page = await browser.open (web.url);

        try
        {
            await waitFor ("the link", () => page.evaluate (() => window.quilloryDebug?.linkState === "connected"), { timeoutMs: 15000 });
            await installHiddenLog (page);
            await page.cover();
            assert.equal (await page.evaluate (() => document.visibilityState), "hidden", "the page is hidden behind the tab over it");

            // Five and a half minutes hidden. A chain of the page's own 10 ms timers runs all along: what
            // the browser does to a hidden page's chained timers, minute by minute, is printed.
            await page.evaluate (() =>
            {
                const ticks = window.chainTicks = [];
                const tick = () => { ticks.push (performance.now()); setTimeout (tick, 10); };
                setTimeout (tick, 10);
            });
            await sleep (330000);
            const perMinute = await page.evaluate (() =>
            {
                const start = window.chainTicks[0], counts = [];
                for (const t of window.chainTicks)
                    counts[Math.floor ((t - start) / 60000)] = (counts[Math.floor ((t - start) / 60000)] ?? 0) + 1;
                return Array.from (counts, (c) => c ?? 0);
            });
            console.log (`the page's own chained 10 ms timer, runs in each minute hidden: ${perMinute.join (" ")}`);
            // Printed, not held: this file runs beside another (run.sh), and hidden.test.mjs holds the timing.
            const hidden = await hiddenFigures (page, "hidden");
            console.log (`hidden 5.5 min: ${latenessLine (hidden)}`);

            const back = await reconnectWhileHidden (page, host, () => startHost (hostArgs));
            host = back.host;
            console.log (`after 5.5 min hidden: connected again ${back.afterReturnMs} ms after the host program was back `
                         + `(${back.afterDueMs} ms after the page's retry was due)`);
            assert.equal (await page.evaluate (() => document.visibilityState), "hidden");
            assert.ok (back.afterDueMs <= 3000, "connected again within 3 s of the host's return and the page's next try");
        }
        finally
        {
            await page.close();
            assert.equal (await host.stop(), 0, host.output);
        }
    });
});
