// Prints the delay a listener hears, from the host program's processBlock to the page's audio output,
// in the browser of QV_BROWSER (chromium or firefox). Not a test: it measures and prints figures.
//
//   node tests/e2e/latency.mjs [seconds]      (default 300; the bridge's ports must be free)
//
// The host plays its counter signal (each sample is its frame index modulo 65536) and logs each block's
// first frame against the wall clock (--block-log). About ten times a second the player reports the first
// frame of a quantum as it leaves the worklet, with the wall clock then; the client maps that moment to the
// output with AudioContext.getOutputTimestamp() (read once a second). Two parts come out:
//   ours:    host block -> worklet output (bridge, socket, worker, queue)
//   browser: worklet output -> the audio output (what the browser reports as baseLatency + outputLatency,
//            and what getOutputTimestamp() gives)
// In Firefox the client reads neither (the first read can hang the page): there this script reads
// outputLatency once, after the measurement, and adds it.

import { readFile, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { startWebServer, launchBrowser, startHost, waitForLinkState, readDebug, browserName, sleep } from "./lib.mjs";

const seconds = Number (process.argv[2] ?? 300);
const rate = 48000;
const dir = await mkdtemp (path.join (tmpdir(), "qv-latency-"));
const blockLog = path.join (dir, "blocks.txt");

const web = await startWebServer();
const browser = await launchBrowser();
const host = await startHost (["--signal", "counter", "--rate", String (rate), "--block-log", blockLog]);
let probes, figures;

try
{
    const page = await browser.newPage (web.url);
    await waitForLinkState (page, "connected");
    await page.waitForFunction (() => window.quilloryDebug.stats.playedFrames > 48000, null, { timeout: 15000 });

    // Collect in the page: the worklet's probe with the moment its frame reaches the output.
    await page.evaluate (() =>
    {
        const bridge = window.quilloryDebug.bridge;
        window.latencyProbes = [];
        window.latencyStart = { ...bridge.stats };
        bridge.addEventListener ("stats", (e) =>
        {
            const p = e.detail.probe;
            const context = bridge.audioContext;

            if (! p || ! context)
                return;

            const outputAt = performance.timeOrigin + p.heardAt;
            window.latencyProbes.push ({ value: p.value, wallMs: p.wallMs, outputAt,
                                         reported: e.detail.outputLatencyMs });
        });
    });

    const start = await readDebug (page);
    await sleep (seconds * 1000);
    const end = await readDebug (page);
    probes = await page.evaluate (() => window.latencyProbes);

    if (browserName === "firefox")
    {
        const outputMs = await Promise.race ([
            page.evaluate (() => 1000 * (window.quilloryDebug.bridge.audioContext.outputLatency || 0)),
            sleep (5000).then (() => null)]);
        console.log (outputMs === null ? "Firefox: reading outputLatency hung the page; left out"
                                       : `Firefox: outputLatency ${outputMs.toFixed (1)} ms, added`);

        for (const p of probes)
        {
            p.outputAt += outputMs ?? 0;
            p.reported += outputMs ?? 0;
        }
    }

    figures = {
        underruns: end.stats.underruns - start.stats.underruns,
        skips: end.stats.skips - start.stats.skips,
        droppedFrames: end.stats.droppedFrames - start.stats.droppedFrames,
        targetMs: end.stats.targetMs,
    };
    await Promise.race ([page.close(), sleep (5000)]);
}
finally
{
    await browser.close();
    await web.close();
    await host.stop();
}

// The block log: first frame of each block and the wall clock when processBlock returned.
const blocks = (await readFile (blockLog, "utf8")).trim().split ("\n").map ((l) => l.split (" ").map (Number));
await rm (dir, { recursive: true, force: true });
const blockSize = blocks[1][0] - blocks[0][0];
const ours = [], total = [], reported = [];

for (const p of probes)
{
    const mod = p.value * 65536;

    // Interpolation across the counter's wrap gives nonsense: leave those out.
    if (! (mod > 2 && mod < 65533))
        continue;

    // The newest block made by then; the frame played is the latest one with this counter value.
    let hi = blocks.length - 1;
    while (hi > 0 && blocks[hi][1] > p.wallMs)
        hi--;

    const newest = blocks[hi][0] + blockSize;
    const frame = newest - ((((newest - mod) % 65536) + 65536) % 65536);
    const block = blocks[Math.floor (frame / blockSize)];

    if (! block)
        continue;

    // The delay of the first frame of that block: when it left the worklet less when it was made.
    const inBlockMs = (frame - block[0]) / rate * 1000;
    ours.push (p.wallMs - inBlockMs - block[1]);

    if (p.outputAt !== null)
        total.push (p.outputAt - inBlockMs - block[1]);

    reported.push (p.reported);
}

const pct = (values, q) =>
{
    const sorted = [...values].sort ((a, b) => a - b);
    return sorted.length ? sorted[Math.min (sorted.length - 1, Math.floor (q * sorted.length))] : NaN;
};
const f = (v) => Number.isFinite (v) ? v.toFixed (1) : "–";

console.log (`${browserName}, ${seconds} s, ${ours.length} probes, host blocks of ${blockSize} frames at ${rate} Hz`);
console.log (`| browser | ours p50 | ours p99 | browser reports | with output, p50 | with output, p99 | underruns | skips | target |`);
console.log (`| ${browserName} | ${f (pct (ours, 0.5))} ms | ${f (pct (ours, 0.99))} ms | ${f (pct (reported, 0.5))} ms `
           + `| ${f (pct (total, 0.5))} ms | ${f (pct (total, 0.99))} ms | ${figures.underruns} | ${figures.skips} | ${f (figures.targetMs)} ms |`);
