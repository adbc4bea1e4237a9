// What one kind of traffic to a page's main thread leaves in Firefox's page process, each kind in a
// Firefox of its own side by side, against a page with none measured in the same run. Prints figures only:
//
//   node bench/firefox-page-events.mjs [--minutes 10] [--kinds none,worker-number,...] [--pref NAME=VALUE]
//
// The kinds (bench/firefox-page-events/page.js): none (an AudioContext playing silence, nothing else);
// worker-number, worker-object, worker-object-kept (a worker's 50 messages a second: a bare number, an
// object like the player's report, the same kept 64 at a time); worker-socket (a worker's WebSocket
// receiving a stand-in bridge's stereo sine in blocks of 512 frames, 94 a second, only counted);
// worker-text (a transport message's text ten a second as the link worker passes it on, parsed by the
// page, the newest kept); worklet-number, worklet-object (a worklet's 10 a second on its port);
// custom-event (30 CustomEvents a second on an EventTarget); media-stream (the context's output also into
// a MediaStream); tone, tone-media-stream (the same two with a sine played instead of silence); a kind
// with "-churn" after it (none-churn, worker-text-churn) also makes about 24 KB a second of short-lived
// garbage on the page's thread, about what the reference page's thread allocates in all. The figure is
// how fast the least of each minute rises over minutes 3 to the end, as the soak reads it: the resident
// memory, every 5 s, of the content process that holds the page (Firefox's memory report names it once
// at the start).
// Needs tests/e2e's packages (npm ci there).

import { mkdtemp, readFile, readdir, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { gunzipSync } from "node:zlib";
import { fileURLToPath } from "node:url";
import { launchBrowser, startWebServer, sleep } from "../tests/e2e/lib.mjs";
import { startStandIn, streamSine } from "../tests/e2e/stand-in-bridge.mjs";

const here = path.dirname (fileURLToPath (import.meta.url));
const args = process.argv.slice (2);
const option = (name, fallback) => { const i = args.indexOf (name); return i >= 0 ? args[i + 1] : fallback; };
const minutes = Math.max (4, Number (option ("--minutes", "10")) || 10);
const kinds = option ("--kinds", "none,worker-number,worker-object,worker-object-kept,worker-socket,worklet-number,worklet-object,worker-text,custom-event,media-stream,tone,tone-media-stream").split (",");

// --pref NAME=VALUE, repeatable: one of Firefox's preferences for every run (as tests/e2e/soak.mjs takes
// it), e.g. javascript.options.compact_on_user_inactive=false, so that Firefox's collection after five
// minutes without user input does not hide what a kind leaves.
const prefs = {};

for (let i = 0; i < args.length - 1; ++i)
    if (args[i] === "--pref" && args[i + 1].includes ("="))
    {
        const [key, ...rest] = args[i + 1].split ("=");
        const value = rest.join ("=");
        prefs[key] = value === "true" || value === "false" ? value === "true"
                   : value !== "" && ! isNaN (Number (value)) ? Number (value) : value;
    }

// The stand-in bridge's port for worker-socket, which streams a sine to the worker in real time.
const socketPort = Number (option ("--socket-port", "47391"));

// The pid of the content process that holds the page, as Firefox's own memory report names it (asked for
// through the trigger file it watches in its temporary folder). Not the largest content process: a page
// this small is often not.
async function pageProcess (folder)
{
    await writeFile (path.join (folder, "debug_info_trigger"), "memory report\n");
    const end = Date.now() + 60000;
    let file;

    while (! (file = (await readdir (folder)).find ((f) => /^unified-memory-report-.*\.json\.gz$/.test (f))))
    {
        if (Date.now() > end)
            throw new Error ("Firefox wrote no memory report in a minute");
        await sleep (250);
    }

    await sleep (500);   // written whole
    const { reports } = JSON.parse (gunzipSync (await readFile (path.join (folder, file))));
    await rm (path.join (folder, file));
    const process = reports.find ((r) => r.path.startsWith ("explicit/window-objects/top(http:\\\\localhost"))?.process;
    const pid = Number (/pid (\d+)/.exec (process ?? "")?.[1]);

    if (! pid)
        throw new Error ("Firefox's memory report has no process that holds the page");

    return pid;
}

async function resident (pid)
{
    return Number (/^VmRSS:\s+(\d+)/m.exec (await readFile (`/proc/${pid}/status`, "utf8"))[1]) * 1024;
}

async function run (kind, url)
{
    const folder = await mkdtemp (path.join (tmpdir(), "qv-page-events-"));
    const browser = await launchBrowser ({ name: "firefox", env: { TMPDIR: folder },
                                           prefs: { "memory_info_dumper.watch_fifo.enabled": true, ...prefs } });
    const lows = [];

    try
    {
        const page = await browser.newPage (`${url}index.html?kind=${kind}&socket=${socketPort}`);
        await sleep (2000);
        const pid = await pageProcess (folder);

        for (let minute = 1; minute <= minutes; ++minute)
        {
            let low = Infinity;

            for (let s = 0; s < 60; s += 5)
            {
                await sleep (5000);
                low = Math.min (low, await resident (pid));
            }

            lows.push (low);
        }

        const received = await page.evaluate (() => window.received);
        return { kind, lows, received };
    }
    finally
    {
        await browser.close();
        await rm (folder, { recursive: true, force: true });
    }
}

// Least squares over minutes 3 to the end, MB a minute.
function slope (lows)
{
    const points = lows.map ((low, i) => [i + 1, low / 1048576]).filter (([m]) => m >= 3);
    const mx = points.reduce ((t, [m]) => t + m, 0) / points.length;
    const my = points.reduce ((t, [, y]) => t + y, 0) / points.length;
    return points.reduce ((t, [m, y]) => t + (m - mx) * (y - my), 0) / points.reduce ((t, [m]) => t + (m - mx) ** 2, 0);
}

const web = await startWebServer (path.join (here, "firefox-page-events"));
const standIn = kinds.includes ("worker-socket") ? await startStandIn (socketPort, { onClient: (client) => streamSine (client) }) : null;

try
{
    const results = await Promise.all (kinds.map ((kind) => run (kind, web.url)));
    const baseline = results.find ((r) => r.kind === "none");
    console.log (`Firefox's page process over ${minutes} minutes, each kind in its own Firefox, side by side:`);

    for (const r of results)
        console.log (`  ${r.kind.padEnd (20)} ${(r.lows[2] / 1048576).toFixed (1).padStart (6)} -> ${(r.lows.at (-1) / 1048576).toFixed (1).padStart (6)} MB, `
                     + `lows rising ${slope (r.lows).toFixed (3).padStart (6)} MB a minute`
                     + (baseline && r !== baseline ? ` (${(slope (r.lows) - slope (baseline.lows)).toFixed (3)} against none)` : "")
                     + `, ${r.received} messages or events`);
}
finally
{
    await web.close();
    await standIn?.close();
}
