// What the stream leaves behind on each of the client's threads: the reference page plays the host
// program's sine (its transport started and stopped every 10 s) in Chromium, and V8's sampling heap profiler
// counts every allocation on the page's main thread, in the link worker and in the player worklet for a
// while, the objects collected since included. It prints the bytes allocated a second on each thread, per
// block of audio and per transport message, and the functions that allocate most. Figures only:
//
//   tests/e2e/netns.sh node bench/page-allocations.mjs [--seconds 60] [--path shared|messages] [--top 15]
//
// (netns.sh: the host program's bridge takes its fixed ports in a network namespace of its own.) Chromium
// stands in for Firefox, which offers no such count: what a thread allocates is the client's own code
// whichever engine runs it, but V8 also counts a number that does not fit a small integer each time it is
// stored into an object's property (a heap number), which SpiderMonkey does not allocate at all, and how
// soon each engine collects the rest differs. Needs tests/e2e's packages (npm ci there) and a built host
// program (QV_BUILD_DIR).

import path from "node:path";
import { createRequire } from "node:module";
import { chromiumArgs, startHost, startWebServer, sleep } from "../tests/e2e/lib.mjs";

// puppeteer-core from tests/e2e's packages: it reaches the link worker's own thread, which Playwright's
// sessions do not.
const { default: puppeteer } = await import (createRequire (import.meta.url).resolve ("puppeteer-core", { paths: [new URL ("../tests/e2e/", import.meta.url).pathname] }));

const args = process.argv.slice (2);
const option = (name, fallback) => { const i = args.indexOf (name); return i >= 0 ? args[i + 1] : fallback; };
const seconds = Math.max (10, Number (option ("--seconds", "60")) || 60);
const streamPath = option ("--path", "shared");
const top = Math.max (1, Number (option ("--top", "15")) || 15);

// Where the profile's nodes allocated, summed by function: "name file:line where it starts" -> bytes.
function bySite (profile)
{
    const sites = new Map();
    const walk = (node) =>
    {
        const f = node.callFrame;
        const site = `${f.functionName || "(anonymous)"} ${f.url ? path.basename (f.url) : "(native)"}:${f.lineNumber + 1}`;
        sites.set (site, (sites.get (site) ?? 0) + node.selfSize);
        node.children.forEach (walk);
    };
    walk (profile.head);
    return sites;
}

const counts = (page) => page.evaluate (() => ({ blocks: window.quilloryDebug.stats.binaryFrames,
                                                 transports: window.quilloryDebug.transportCount,
                                                 path: window.quilloryDebug.stats.path }));

const web = await startWebServer (undefined, { isolated: true });
const host = await startHost (["--signal", "sine:997:-6", "--toggle-transport", "10"]);
const browser = await puppeteer.launch ({ executablePath: process.env.QV_CHROMIUM ?? "/usr/bin/chromium",
                                          headless: true, args: chromiumArgs.filter ((a) => ! a.startsWith ("--headless")) });

try
{
    const page = await browser.newPage();
    await page.goto (web.url + (streamPath === "messages" ? "?isolated=0" : ""));
    await page.waitForFunction (() => window.quilloryDebug?.linkState === "connected" && window.quilloryDebug.stats.playedFrames > 48000,
                                { timeout: 20000, polling: 100 });

    // The link worker's thread and the player's are targets of their own, of types Puppeteer does not name.
    const threads = [["page", await page.createCDPSession()]];
    for (const t of browser.targets().filter ((t) => t.type() !== "page" && t.url().startsWith (web.url)))
        threads.push ([t.url().includes ("bridge-link-worker") ? "link worker" : "player worklet", await t.createCDPSession()]);

    for (const [, session] of threads)
    {
        await session.send ("HeapProfiler.enable");
        await session.send ("HeapProfiler.startSampling", { samplingInterval: 128,
                                                            includeObjectsCollectedByMajorGC: true,
                                                            includeObjectsCollectedByMinorGC: true });
    }

    const before = await counts (page);
    const started = performance.now();
    await sleep (seconds * 1000);
    const after = await counts (page);
    const elapsed = (performance.now() - started) / 1000;
    const blocks = after.blocks - before.blocks, transports = after.transports - before.transports;

    console.log (`${elapsed.toFixed (0)} s through ${after.path}: ${blocks} blocks (${(blocks / elapsed).toFixed (1)} a second), `
                 + `${transports} transport messages (${(transports / elapsed).toFixed (1)} a second)`);

    for (const [name, session] of threads)
    {
        const { profile } = await session.send ("HeapProfiler.stopSampling");
        const sites = [...bySite (profile)].sort ((a, b) => b[1] - a[1]);
        const total = sites.reduce ((t, [, bytes]) => t + bytes, 0);

        console.log (`\n${name}: ${(total / elapsed / 1024).toFixed (1)} KB a second, ${(total / blocks).toFixed (0)} bytes a block, `
                     + `${(total / Math.max (1, transports)).toFixed (0)} bytes a transport message`);

        for (const [site, bytes] of sites.slice (0, top).filter (([, b]) => b > 0))
            console.log (`  ${(bytes / elapsed).toFixed (0).padStart (8)} B/s  ${(100 * bytes / total).toFixed (1).padStart (5)} %  ${site}`);
    }
}
finally
{
    await browser.close();
    await host.stop();
    await web.close();
}
