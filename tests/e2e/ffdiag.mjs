import { readFile, readdir, writeFile, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { gunzipSync } from "node:zlib";
import { launchBrowser, startHost, startWebServer, waitForLinkState, readDebug, sleep } from "./lib.mjs";
const every = Number (process.argv[2] ?? 1), minutes = Number (process.argv[3] ?? 8), tag = process.argv[4] ?? "x";
async function report (folder) {
    const known = new Set (await readdir (folder));
    await writeFile (path.join (folder, "debug_info_trigger"), "minimize memory report\n");
    let file;
    while (! (file = (await readdir (folder)).find ((f) => /^unified-memory-report-.*\.json\.gz$/.test (f) && ! known.has (f)))) await sleep (250);
    const { reports } = JSON.parse (gunzipSync (await readFile (path.join (folder, file))));
    const pageProcess = reports.find ((r) => r.path.startsWith ("explicit/window-objects/top(http"))?.process;
    const m = new Map();
    let heapExplicit = 0;
    for (const r of reports) if (r.process === pageProcess && r.units === 0) {
        const key = r.path.replace (/0x[0-9a-f]+/g, "*").replace (/, id=\d+/, "").replace(/localhost:\d+/g,"localhost");
        m.set (key, (m.get (key) ?? 0) + r.amount);
        if (r.kind === 1 && r.path.startsWith ("explicit/")) heapExplicit += r.amount;
    }
    m.set ("heap-unclassified", m.get ("heap-allocated") - heapExplicit);
    return m;
}
const folder = await mkdtemp (path.join (tmpdir(), "qv-diag-"));
const web = await startWebServer();
const host = await startHost (["--signal", "sine:997:-6", "--toggle-transport", "10"]);
const browser = await launchBrowser ({ name: "firefox", env: { TMPDIR: folder }, prefs: { "memory_info_dumper.watch_fifo.enabled": true } });
const page = await browser.newPage (web.url);
await waitForLinkState (page, "connected");
const start = Date.now(); let a;
for (let s = 1; Date.now() < start + minutes * 60000; ++s) {
    await sleep (1000);
    if (s % every === 0) await readDebug (page);
    if (s === 120) a = await report (folder);
}
const b = await report (folder);
const rows = [...b].map (([k, v]) => [k, v - (a.get (k) ?? 0)]).sort ((x, y) => Math.abs (y[1]) - Math.abs (x[1])).slice (0, 25);
console.log (`${tag}: resident ${(a.get("resident")/1048576).toFixed(1)} -> ${(b.get("resident")/1048576).toFixed(1)}, heap ${(a.get("heap-allocated")/1048576).toFixed(1)} -> ${(b.get("heap-allocated")/1048576).toFixed(1)}`);
for (const [k, v] of rows) console.log (`${tag}: ${(v / 1024).toFixed (0).padStart (8)} KB ${k.slice (0, 200)}`);
await browser.close(); await host.stop(); await web.close(); await rm (folder, { recursive: true, force: true });
