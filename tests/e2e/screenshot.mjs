// Takes docs/web-page.png: the reference page while it plays the demo signal of the plug-in in the host
// program. Run with `node screenshot.mjs` (the bridge's ports must be free).

import path from "node:path";
import { startWebServer, launchBrowser, startHost, waitForLinkState, repoRoot } from "./lib.mjs";

const out = process.argv[2] ?? path.join (repoRoot, "docs/web-page.png");
const web = await startWebServer();
const browser = await launchBrowser();
const host = await startHost (["--signal", "demo", "--bpm", "120", "--timesig", "4/4"]);

try
{
    const page = await browser.newPage (web.url);
    await page.setViewportSize ({ width: 760, height: 860 });
    await waitForLinkState (page, "connected");
    await page.fill ("#song", "Summer Rain");
    await page.check ("#sharing");
    await page.click ("#test-sharing");
    await page.waitForFunction (() => window.quilloryDebug.stats.playedFrames > 48000 * 2, null, { timeout: 15000 });
    await page.waitForFunction (() => Number.isFinite (window.quilloryDebug.shareLevelDb), null, { timeout: 15000 });
    // Catch the meter near a click on the beat rather than between two.
    await page.waitForFunction (() => window.quilloryDebug.stats.peakDb > -12, null, { timeout: 5000, polling: 10 }).catch (() => {});
    await page.screenshot ({ path: out, fullPage: true });
    console.log (`wrote ${out}`);
}
finally
{
    await browser.close();
    await web.close();
    await host.stop();
}
