// A soak: the reference page plays the host program's sine (its transport started and stopped every 10 s)
// in one browser for N minutes, and a row a minute tells how the player held: underruns (each with its stall
// and the longest stall the player had met before it), the delay it holds (the queue's median over the
// minute) and its target, the ratio, and the page's memory. At the end it says whether every underrun came
// on a new worst stall, whether the memory held within 10 % of its value at minute 5, and whether the median
// delay stayed within what the player's own rule holds for the worst stall met, plus one browser callback
// and 5 ms for the queue's spread around its target (as playback.test.mjs). Exit code 1 if not.
//
//   node tests/e2e/soak.mjs --browser chromium|firefox [--minutes 60] [--path shared|messages] [-- host program options]
//
// --path: how the stream reaches the player. "shared" (the default): the page is served cross-origin
// isolated and the link worker writes the stream into a ring in shared memory; "messages": the page is
// served without isolation (?isolated=0) and every block is a message to the player worklet.
//
// Firefox's verdict on memory is the page process's resident memory: the least of each minute, which
// over the last 20 minutes of a run of 30 or more must stay within 10 MB of the least of minutes 5-10;
// a shorter run (CI's ten minutes) gives the range of minutes 3 to the end (how far the process saws) and
// the slope of the minutes' lows, each against a bound (--range-mb, --slope-mb; printed either way).
// --memory-only: that verdict alone decides the exit code (the others are printed as figures).
// --read-every S: the page's figures read every S seconds as well as at the end of each minute (default 60:
// at the end of each minute only). The delays come from a record the page keeps itself (every stats
// event's queue, in a typed array), so reading seldom loses none; each reading is an evaluation in the
// page by the browser's driver, which leaves garbage of its own there.
// --reports (Firefox): Firefox's memory report also at the end of minute 5 and at the end, as they stand
// (no garbage collected for them), and the parts of the page's process that grew between the two; the
// first is a stall of the soak's own (below).
// --pref NAME=VALUE (Firefox): one of Firefox's preferences set for the run, for telling Firefox's own
// scheduling of its collections apart from what the page does (its collection after five minutes without
// user input: javascript.options.compact_on_user_inactive).
//
// scripts/soak.sh runs it for both browsers at once, each in a network namespace of its own (the bridge's
// ports are fixed). The page's memory, every minute: in Chromium its JS heap (performance.memory, precise)
// after gc(); Firefox offers a page no such figure, so there it is the resident memory of the content
// process that holds the page (the least of the last five minutes), and at the end Firefox's own memory
// report (about:memory's figures, after it has minimized memory) tells the page's JavaScript (its window
// and worker) and that process's heap, with what the heap holds that no reporter claims. The report holds
// the page's main thread for 100-200 ms, and Firefox passes the stream through there: taken during the
// soak, it would be a stall of the soak's own.

import { readFile, readdir, writeFile, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { gunzipSync } from "node:zlib";
import { chromiumArgs, firefoxContentMemory, launchBrowser, startHost, startWebServer, waitForLinkState, readDebug, sleep } from "./lib.mjs";
import { coverMs } from "../web/player-harness.mjs";

const args = process.argv.slice (2);
const split = args.indexOf ("--");
const own = split >= 0 ? args.slice (0, split) : args;
const hostExtra = split >= 0 ? args.slice (split + 1) : [];
const option = (name, fallback) => { const i = own.indexOf (name); return i >= 0 ? own[i + 1] : fallback; };
const name = option ("--browser", "chromium");
const minutes = Number (option ("--minutes", "60"));
const streamPath = option ("--path", "shared");
const rangeBoundMb = Number (option ("--range-mb", "40"));
const slopeBoundMb = Number (option ("--slope-mb", "2.5"));
const memoryOnly = own.includes ("--memory-only");
// Seconds between two readings of the page's figures (each an evaluation in the page by the browser's
// driver), for telling the driver's share of the page's memory from the page's own.
const readEvery = Math.max (1, Math.round (Number (option ("--read-every", "60"))) || 60);
const growthReports = own.includes ("--reports");
// --pref NAME=VALUE, repeatable: its value read as true, false, a number or else a string.
const extraPrefs = {};

for (let i = 0; i < own.length - 1; ++i)
{
    if (own[i] !== "--pref" || ! own[i + 1].includes ("="))
        continue;

    const [key, ...rest] = own[i + 1].split ("=");
    const value = rest.join ("=");
    extraPrefs[key] = value === "true" || value === "false" ? value === "true"
                    : value !== "" && ! isNaN (Number (value)) ? Number (value) : value;
}

if (! (minutes > 0) || (name !== "chromium" && name !== "firefox") || (streamPath !== "shared" && streamPath !== "messages"))
{
    console.error ("usage: node tests/e2e/soak.mjs --browser chromium|firefox [--minutes N] [--path shared|messages] [--read-every S] [--reports] [--pref NAME=VALUE] [-- host options]");
    process.exit (2);
}

const median = (values) => { const v = [...values].sort ((a, b) => a - b); return v.length ? v[Math.floor (v.length / 2)] : NaN; };
const pad = (text, width) => String (text).padStart (width);

// Firefox's own memory report of every process, taken after it has collected garbage and cycles and
// trimmed its caches ("minimize memory report": what about:memory's "Minimize memory usage" and "Measure"
// do; with `minimize` false, as things stand: "Measure" alone), asked for through the trigger file it
// watches in its temporary folder. Of the process that holds the page it returns the page's JavaScript
// (the page's window and its worker, as about:memory lists them), the memory that process has allocated
// from its heap, and its resident memory, in bytes.
async function firefoxMemoryReport (folder, { minimize = true } = {})
{
    const known = new Set (await readdir (folder));
    await writeFile (path.join (folder, "debug_info_trigger"), `${minimize ? "minimize " : ""}memory report\n`);
    const end = Date.now() + 120000;
    let file;

    while (! (file = (await readdir (folder)).find ((f) => /^unified-memory-report-.*\.json\.gz$/.test (f) && ! known.has (f))))
    {
        if (Date.now() > end)
            throw new Error ("Firefox wrote no memory report in two minutes");
        await sleep (250);
    }

    const { reports } = JSON.parse (gunzipSync (await readFile (path.join (folder, file))));
    await rm (path.join (folder, file));
    const isPage = (p) => p.startsWith ("explicit/window-objects/top(http:\\\\localhost") || p.startsWith ("explicit/workers/workers(localhost)/");
    const pageProcess = reports.find ((r) => isPage (r.path))?.process;

    if (pageProcess === undefined)
        throw new Error ("Firefox's memory report has no process that holds the page");

    const ours = reports.filter ((r) => r.process === pageProcess && r.units === 0);   // units 0: bytes
    const sum = (keep) => ours.filter ((r) => keep (r.path, r.kind)).reduce ((total, r) => total + r.amount, 0);

    // A report's path cut to `depth` levels, with what differs from run to run (addresses, ids) taken out.
    const cut = (p, depth) => p.split ("/").slice (0, depth).join ("/").replace (/0x[0-9a-f]+/g, "*").replace (/, id=\d+/, "");

    // The page's process as about:memory's tree shows it three levels down, with what its heap holds
    // that no reporter claims.
    const tree = new Map();
    for (const r of ours)
        if (r.path.startsWith ("explicit/"))
        {
            const key = cut (r.path, 3);
            tree.set (key, (tree.get (key) ?? 0) + r.amount);
        }
    const heap = sum ((p) => p === "heap-allocated");
    const heapKind = 1;
    tree.set ("heap-unclassified", heap - sum ((p, kind) => p.startsWith ("explicit/") && kind === heapKind));

    // Every figure of that process, for telling two reports apart: the explicit tree five levels down, and
    // the other measurements (resident, the heap's and the garbage collector's totals) as they are.
    const parts = new Map ([["heap-unclassified", tree.get ("heap-unclassified")]]);
    for (const r of ours)
    {
        const key = r.path.startsWith ("explicit/") ? cut (r.path, 5) : r.path;
        parts.set (key, (parts.get (key) ?? 0) + r.amount);
    }

    return { js: sum (isPage), window: sum ((p) => isPage (p) && p.startsWith ("explicit/window-objects/")),
             workers: sum ((p) => isPage (p) && p.startsWith ("explicit/workers/")),
             heap, resident: sum ((p) => p === "resident"), tree, parts };
}

// Firefox's page process over the run: the least of each of the last 20 minutes no higher than the least of
// minutes 5-10 plus 10 MB, in a run of 30 minutes or more; in a shorter one, from minute 3 on, how far it
// saws (its highest reading less its lowest) and how fast its lows rise (least squares, MB a minute).
function firefoxVerdicts (rows)
{
    const MB = 1048576;
    const from3 = rows.filter ((r) => r.minute >= 3);
    const range = (Math.max (...from3.map ((r) => r.high)) - Math.min (...from3.map ((r) => r.low))) / MB;
    const n = from3.length, mx = from3.reduce ((t, r) => t + r.minute, 0) / n, my = from3.reduce ((t, r) => t + r.low, 0) / n;
    const slope = from3.reduce ((t, r) => t + (r.minute - mx) * (r.low - my), 0)
                / from3.reduce ((t, r) => t + (r.minute - mx) ** 2, 0) / MB;
    const figures = `the page process from minute 3: range ${range.toFixed (1)} MB, lows rising ${slope.toFixed (2)} MB a minute`;

    if (rows.length < 30)
        return [[range <= rangeBoundMb && slope <= slopeBoundMb, `${figures} (bounds ${rangeBoundMb} MB, ${slopeBoundMb} MB a minute)`]];

    const early = Math.min (...rows.filter ((r) => r.minute >= 5 && r.minute <= 10).map ((r) => r.low));
    const late = Math.max (...rows.slice (-20).map ((r) => r.low));
    return [[late <= early + 10 * MB, `the page process's lowest each minute of the last 20 at most ${mb (late, 0, 1)} MB; `
                                      + `the least of minutes 5-10 ${mb (early, 0, 1)} MB, plus 10 MB allowed; ${figures}`]];
}

const mb = (bytes, width = 0, digits = 2) => pad ((bytes / 1048576).toFixed (digits), width);
const web = await startWebServer (undefined, { isolated: true });
const host = await startHost (["--signal", "sine:997:-6", "--toggle-transport", "10", ...hostExtra]);
const firefoxTemp = name === "firefox" ? await mkdtemp (path.join (tmpdir(), "qv-soak-")) : undefined;
const browser = name === "chromium"
    ? await launchBrowser ({ name, args: [...chromiumArgs, "--enable-precise-memory-info", "--js-flags=--expose-gc"] })
    : await launchBrowser ({ name, env: { TMPDIR: firefoxTemp }, prefs: { "memory_info_dumper.watch_fifo.enabled": true, ...extraPrefs } });
let failed = false;

try
{
    const page = await browser.newPage (web.url + (streamPath === "messages" ? "?isolated=0" : ""));
    await page.evaluate (() =>
    {
        window.soakUnderruns = [];
        // The queue at every report, kept without making an object for it (about 600 a minute).
        window.soakDelays = new Float64Array (4096);
        window.soakDelayCount = 0;
        window.quilloryDebug.bridge.addEventListener ("stats", (e) =>
        {
            const u = e.detail.lastUnderrun;
            if (u && u.underrun !== window.soakUnderruns.at (-1)?.underrun)
                window.soakUnderruns.push (u);
            if (window.soakDelayCount < window.soakDelays.length)
                window.soakDelays[window.soakDelayCount++] = e.detail.bufferedMs;
        });
    });
    // The listener is in before the link is: an underrun of the first moments counts too.
    await waitForLinkState (page, "connected");
    await page.waitForFunction (() => window.quilloryDebug.stats.playedFrames > 4800 && window.quilloryDebug.stats.path,
                                null, { timeout: 15000 });
    const playsThrough = (await readDebug (page)).stats.path;

    if (playsThrough !== streamPath)
        throw new Error (`the stream reaches the player as "${playsThrough}", not "${streamPath}"`);

    // The page's memory at the end of a minute, in bytes. Firefox's resident memory goes up and down with
    // what its collectors have not yet taken (the worklet's scope is collected seldom), so the figure is
    // the least of the last five minutes' readings, taken every 10 s.
    const readings = [];
    const memory = async () => name === "chromium"
        ? await page.evaluate (() => { window.gc?.(); return performance.memory?.usedJSHeapSize ?? NaN; })
        : Math.min (...readings.filter ((r) => r.at > Date.now() - 300000).map ((r) => r.bytes));
    const callbackMs = await page.evaluate (() => 1000 * (window.quilloryDebug.bridge.audioContext?.baseLatency || 0));
    const memoryName = name === "chromium" ? "JS heap" : "page process";
    const rows = [];
    const delays = [];
    let printedUnderruns = 0;
    let earlyReport = null, earlyMinute = 0;
    const start = Date.now();

    console.log (`${name}: ${minutes} minutes, the stream through ${streamPath === "shared" ? "shared memory" : "messages"}; `
                 + `the browser's callback ${callbackMs.toFixed (1)} ms; memory: ${memoryName}`);
    console.log (`${name}: minute underruns   delay  target   ratio  worst stall  ${memoryName}${name === "firefox" ? "  minute's low  high" : ""}`);

    for (let minute = 1; minute <= minutes; ++minute)
    {
        const minuteDelays = [];

        for (let second = 1; Date.now() < start + minute * 60000; ++second)
        {
            await sleep (1000);

            // (the end of the minute has its own reading, below)
            if (readEvery < 60 && second % readEvery === 0)
            {
                const { linkState } = await readDebug (page);

                if (linkState !== "connected")
                    console.log (`${name}: the link is ${linkState} at ${((Date.now() - start) / 1000).toFixed (0)} s`);
            }

            if (name === "firefox" && second % 10 === 0)
                readings.push ({ at: Date.now(), bytes: await firefoxContentMemory (browser.pid) });
        }

        const { stats, linkState } = await readDebug (page);
        const bytes = await memory();
        minuteDelays.push (...await page.evaluate (() =>
        {
            const kept = Array.from (window.soakDelays.subarray (0, window.soakDelayCount));
            window.soakDelayCount = 0;
            return kept;
        }));

        if (linkState !== "connected")
            console.log (`${name}: the link is ${linkState} at the end of minute ${minute}`);

        if (minuteDelays.length === 0)
            minuteDelays.push (stats.bufferedMs);
        // Firefox: the least and the most of this minute's readings of the page's process.
        const minuteReadings = readings.filter ((r) => r.at > start + (minute - 1) * 60000).map ((r) => r.bytes);
        const row = { minute, underruns: stats.underruns, delayMs: median (minuteDelays), targetMs: stats.targetMs,
                      ratio: stats.ratio, worstStallMs: stats.worstStall?.stallMs ?? 0, memory: bytes,
                      low: Math.min (...minuteReadings), high: Math.max (...minuteReadings) };
        rows.push (row);
        delays.push (...minuteDelays);

        if (growthReports && name === "firefox" && minute === Math.min (5, minutes))
        {
            earlyReport = await firefoxMemoryReport (firefoxTemp, { minimize: false });
            earlyMinute = minute;
        }

        console.log (`${name}: ${pad (minute, 6)} ${pad (row.underruns, 9)} ${pad (row.delayMs.toFixed (1), 7)} `
                     + `${pad (row.targetMs.toFixed (1), 7)} ${pad (row.ratio.toFixed (5), 7)} ${pad (row.worstStallMs.toFixed (1), 12)} `
                     + `${mb (bytes, memoryName.length)} MB`
                     + (name === "firefox" ? `  ${mb (row.low, 12, 1)} ${mb (row.high, 5, 1)} MB` : ""));

        const underruns = await page.evaluate (() => window.soakUnderruns);
        for (const u of underruns.slice (printedUnderruns))
            console.log (`${name}:   underrun ${u.underrun}: the stream stopped for ${u.stallMs.toFixed (1)} ms; `
                         + `the longest stall met before it: ${u.worstBeforeMs.toFixed (1)} ms`);
        printedUnderruns = underruns.length;
    }

    // The verdicts.
    const underruns = await page.evaluate (() => window.soakUnderruns);
    const last = rows.at (-1);
    const onNewWorst = underruns.every ((u) => u.stallMs > u.worstBeforeMs);
    const base = rows.find ((r) => r.minute === 5) ?? rows[0];
    const drift = Math.max (...rows.filter ((r) => r.minute >= base.minute).map ((r) => Math.abs (r.memory / base.memory - 1)));

    // Firefox, with --reports: what grew in the page's process from minute 5 to the end, as it stands.
    if (earlyReport)
    {
        const late = await firefoxMemoryReport (firefoxTemp, { minimize: false });
        const grown = [...late.parts].map (([key, bytes]) => [key, bytes - (earlyReport.parts.get (key) ?? 0), bytes])
                                     .filter (([key]) => key !== "vsize" && ! key.startsWith ("vsize-"));
        console.log (`${name}: Firefox's memory report (nothing collected for it), minute ${earlyMinute} `
                     + `to the end: resident ${mb (earlyReport.resident, 0, 1)} -> ${mb (late.resident, 0, 1)} MB, heap `
                     + `${mb (earlyReport.heap, 0, 1)} -> ${mb (late.heap, 0, 1)} MB; the parts that grew most:`);
        for (const [key, rise, bytes] of grown.sort ((a, b) => b[1] - a[1]).slice (0, 12))
            console.log (`${name}:   ${rise >= 0 ? "+" : ""}${mb (rise, 6)} MB to ${mb (bytes, 7)} MB  ${key}`);
    }

    // Firefox: its own report of the page's process at the end, the largest parts first.
    if (name === "firefox")
    {
        const report = await firefoxMemoryReport (firefoxTemp);
        console.log (`${name}: Firefox's memory report at the end: the page's JavaScript ${mb (report.js)} MB (its window `
                     + `${mb (report.window)} MB, its workers and worklets ${mb (report.workers)} MB); its process's heap `
                     + `${mb (report.heap, 0, 1)} MB, resident ${mb (report.resident, 0, 1)} MB; the largest parts:`);
        for (const [key, bytes] of [...report.tree].sort ((a, b) => b[1] - a[1]).slice (0, 6))
            console.log (`${name}:   ${mb (bytes, 7)} MB  ${key}`);
    }
    const worstMet = Math.max (0, ...rows.map ((r) => r.worstStallMs), ...underruns.map ((u) => u.stallMs));
    const delayLimit = coverMs (worstMet) + callbackMs + 5;
    const medianDelay = median (delays);
    const memoryVerdicts = name === "firefox" ? firefoxVerdicts (rows)
        : [[drift <= 0.1, `${memoryName} within ${(drift * 100).toFixed (1)} % of its value at minute ${base.minute} (${(base.memory / 1048576).toFixed (2)} MB)`]];
    const verdicts = [
        [onNewWorst, `${last.underruns} underruns, ${underruns.length} accounted for; each on a stall longer than any met before it`],
        ...memoryVerdicts,
        [medianDelay <= delayLimit, `median delay ${medianDelay.toFixed (1)} ms; the player's rule for the worst stall met (${worstMet.toFixed (1)} ms), `
                                    + `${coverMs (worstMet).toFixed (1)} ms, with a callback (${callbackMs.toFixed (1)} ms) and 5 ms: `
                                    + `${delayLimit.toFixed (1)} ms`],
    ];

    for (const [ok, text] of verdicts)
        console.log (`${name}: ${ok ? "ok  " : memoryOnly && ! memoryVerdicts.some ((v) => v[1] === text) ? "(figure) " : "FAIL"} ${text}`);

    failed = (memoryOnly ? memoryVerdicts : verdicts).some (([ok]) => ! ok);
}
finally
{
    await browser.close();
    const code = await host.stop();
    await web.close();

    if (firefoxTemp)
        await rm (firefoxTemp, { recursive: true, force: true });

    if (code !== 0)
    {
        console.log (`${name}: the host program ended with ${code}`);
        failed = true;
    }
}

process.exit (failed ? 1 : 0);
