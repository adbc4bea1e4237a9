// The client as the web app takes it: packed with npm, installed into a fresh app from the tarball alone,
// type-checked, bundled for production with Vite and with webpack, and played from in the browser beside
// the host program. tests/package-consumer/prepare.mjs makes the app; run.sh makes it once for every
// browser (QV_CONSUMER_DIR), and this file makes its own where that is not set.

import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFile, mkdtemp } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { startWebServer, launchBrowser, startHost, hostAvailable, portsSkip, repoRoot, browserName } from "./lib.mjs";
import { prepareConsumer } from "../package-consumer/prepare.mjs";

async function consumerApp ()
{
    const dir = process.env.QV_CONSUMER_DIR;

    if (dir)
        return JSON.parse (await readFile (path.join (dir, "result.json"), "utf8"));

    return prepareConsumer (await mkdtemp (path.join (tmpdir(), "qv-consumer-")));
}

const consumer = await consumerApp();

// What does not depend on the browser is checked once a run: run.sh sets QV_BROWSERLESS_DONE for the
// browsers after the first.
describe ("the packed client", { skip: process.env.QV_BROWSERLESS_DONE === "1" && "checked in the run's first browser" }, () =>
{
    it ("is an MIT-licensed module package of the plug-in's version, with its types and nothing else to install", async () =>
    {
        const pkg = consumer.package;
        const cmake = await readFile (path.join (repoRoot, "CMakeLists.txt"), "utf8");
        const version = /project \(QuilloryVoreziv VERSION ([0-9.]+)/.exec (cmake)[1];

        assert.equal (pkg.version, version);
        assert.equal (pkg.license, "MIT");
        assert.equal (pkg.type, "module");
        assert.equal (pkg.dependencies, undefined);
        assert.deepEqual (pkg.exports["."], { types: "./quillory-bridge.d.ts", default: "./quillory-bridge.js" });
        assert.ok (pkg.exports["./bridge-link-worker.js"] && pkg.exports["./bridge-player-worklet.js"]);

        // Every module the client imports is packed, the reference page is not.
        const files = consumer.packedFiles;

        for (const file of ["LICENSE", "quillory-bridge.js", "quillory-bridge.d.ts", "bridge-link.js", "bridge-gate.js", "bridge-instances.js", "bridge-audio.js",
                            "bridge-messages.js", "bridge-position.js", "bridge-ring.js", "bridge-share.js", "bridge-worker-link.js", "bridge-link-worker.js", "bridge-player-worklet.js"])
            assert.ok (files.includes (file), `${file} is packed`);

        for (const file of ["index.html", "app.js", "style.css"])
            assert.ok (! files.includes (file), `${file} is not packed`);

        const license = await readFile (path.join (path.dirname (consumer.tarball), "app/node_modules/quillory-voreziv-bridge/LICENSE"), "utf8");
        assert.match (license, /^MIT License/);
    });

    it ("types every event's detail: the app compiles under --strict, a misuse does not", () =>
    {
        const { consumer: app, misuse } = consumer.types;
        assert.equal (app.status, 0, app.output);
        assert.notEqual (misuse.status, 0, "the misuse compiled");
        assert.match (misuse.output, /misuse\.ts\(6,\d+\): error TS2322: Type 'number' is not assignable to type 'string'/);
        assert.match (misuse.output, /misuse\.ts\(7,\d+\): error TS2339: Property 'latency' does not exist on type 'BridgeStats'/);
        assert.match (misuse.output, /misuse\.ts\(8,\d+\): error TS2322: Type 'string' is not assignable to type 'number'/);
    });
});

const skip = hostAvailable() ? await portsSkip() : "host program or plug-in bundle not built";

describe (`${browserName}: the client bundled into an app`, { skip }, () =>
{
    let browser, host;

    before (async () =>
    {
        host = await startHost (["--signal", "sine:997:-6"]);
        browser = await launchBrowser();
    });

    after (async () =>
    {
        await browser?.close();

        if (host)
            assert.equal (await host.stop(), 0, host.output);
    });

    for (const bundler of ["vite", "webpack"])
    {
        it (`built with ${bundler}: connects, its sockets in the worker, and plays into mediaStream`, async () =>
        {
            const build = consumer.builds[bundler];
            const requests = [];
            const web = await startWebServer (build.dir, { requests });
            const page = await browser.newPage (web.url);

            try
            {
                // The bundler emitted the worker and the worklet as files of their own.
                const scripts = await Promise.all (build.files.filter ((f) => f.endsWith (".js")).map (async (file) =>
                {
                    const text = await readFile (path.join (build.dir, file), "utf8");
                    return { file, worker: /postMessage\(\{ev:["'`]ready["'`]\}\)/.test (text.replace (/\s/g, "")),
                             worklet: text.includes ("registerProcessor") };
                }));
                const worker = scripts.filter ((s) => s.worker && ! s.worklet);
                const worklet = scripts.filter ((s) => s.worklet);
                assert.equal (worker.length, 1, `one worker file in ${build.files.join (", ")}`);
                assert.equal (worklet.length, 1, `one worklet file in ${build.files.join (", ")}`);

                await page.waitForFunction (() => window.consumer?.connected(), null, { timeout: 15000 });
                await page.waitForFunction (() => window.consumer.bridge.stats.playedFrames > 9600, null, { timeout: 15000 });
                const stats = await page.evaluate (() => ({ ...window.consumer.bridge.stats }));
                assert.equal (stats.worker, true, "the sockets run in the worker");
                assert.equal (stats.audioError, null);

                // A -6 dBFS sine is -9 dBFS RMS.
                const level = await page.evaluate (() => window.consumer.streamLevelDb (1000));
                assert.ok (level > -12 && level < -6, `mediaStream carries the sine: ${level} dBFS RMS`);

                // The page loaded both from the build, and nothing it asked for was missing.
                const asked = (file) => requests.some ((r) => r.path === "/" + file && r.status === 200);
                assert.ok (asked (worker[0].file), `the worker ${worker[0].file} was loaded: ${JSON.stringify (requests)}`);
                assert.ok (asked (worklet[0].file), `the worklet ${worklet[0].file} was loaded: ${JSON.stringify (requests)}`);
                assert.deepEqual (requests.filter ((r) => r.status !== 200 && r.path !== "/favicon.ico"), []);
            }
            finally
            {
                await page.close();
                await web.close();
            }
        });
    }
});
