// The reference page on the web app's own origin, https://quillory.app, as the browsers see a public site:
// behind their gate for local network access. The page is served over https on 127.0.0.1:443 with a
// certificate made here; the browser finds quillory.app (and elsewhere.example, an origin the plug-in
// does not accept) at 127.0.0.1 and counts that address as public. Chromium asks for the permission (the
// tests answer through the DevTools protocol); Firefox's gate leaves WebSockets alone by default.

import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { startWebServer, launchBrowser, startHost, hostAvailable, portsSkip, chromiumArgs, browserName,
         readDebug, waitForLinkState, waitFor, sleep } from "./lib.mjs";

const run = promisify (execFile);
const appOrigin = "https://quillory.app";
const otherOrigin = "https://elsewhere.example";

// Port 443 must be free for the page's server: an origin with a port is not the web app's.
async function httpsPortSkip ()
{
    const { createServer } = await import ("node:net");
    const free = await new Promise ((resolve) =>
    {
        const server = createServer();
        server.once ("error", () => resolve (false));
        server.listen (443, "127.0.0.1", () => server.close (() => resolve (true)));
    });
    return free ? false : "port 443 of 127.0.0.1 is taken";
}

const skip = ! hostAvailable() ? "host program or plug-in bundle not built" : (await portsSkip()) || (await httpsPortSkip());

// The states the page went through, and how many sockets the search opened.
const linkLog = (page) => page.evaluate (() => ({ states: window.quilloryDebug.states.map ((s) => s.state),
                                                  msToLast: Math.round (window.quilloryDebug.states.at (-1).at - window.quilloryDebug.states[0].at),
                                                  socketsOpened: window.quilloryDebug.stats.socketsOpened,
                                                  permission: window.quilloryDebug.stats.permission }));

describe (`${browserName}: the page on ${appOrigin}, behind the browser's local network gate`, { skip }, () =>
{
    let dir, web, host;

    before (async () =>
    {
        dir = await mkdtemp (path.join (tmpdir(), "qv-origin-"));
        await run ("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=quillory.app",
                               "-addext", "subjectAltName=DNS:quillory.app,DNS:elsewhere.example",
                               "-keyout", path.join (dir, "key.pem"), "-out", path.join (dir, "cert.pem")]);
        web = await startWebServer (undefined, {
            tls: { key: await readFile (path.join (dir, "key.pem")), cert: await readFile (path.join (dir, "cert.pem")) },
            port: 443, host: "quillory.app",
        });
        host = await startHost (["--signal", "sine:997:-6"]);
    });

    after (async () =>
    {
        if (host)
            assert.equal (await host.stop(), 0, host.output);

        await web?.close();
        await rm (dir, { recursive: true, force: true });
    });

    if (browserName === "chromium")
    {
        const args = [...chromiumArgs,
                      "--host-resolver-rules=MAP quillory.app 127.0.0.1, MAP elsewhere.example 127.0.0.1",
                      "--ip-address-space-overrides=127.0.0.1:443=public",
                      "--ignore-certificate-errors"];
        let browser;

        before (async () => { browser = await launchBrowser ({ args }); });
        after (async () => { await browser?.close(); });

        // A page of `origin` whose loopback permission is `setting` ("granted", "denied"; none: the
        // browser's own default, "prompt") before it loads; `permission (setting)` changes it later.
        async function open (origin, setting)
        {
            const page = await browser.newPage();
            const cdp = await browser.context.newCDPSession (page);
            const permission = (value) => cdp.send ("Browser.setPermission", { permission: { name: "loopback-network" }, setting: value, origin });

            if (setting)
                await permission (setting);

            await page.goto (`${origin}/`);
            return { page, permission };
        }

        it ("granted: connects and plays", async () =>
        {
            const { page } = await open (appOrigin, "granted");

            try
            {
                await waitForLinkState (page, "connected");
                await page.waitForFunction (() => window.quilloryDebug.stats.playedFrames > 4800, null, { timeout: 10000 });
                const log = await linkLog (page);
                assert.equal (log.permission, "granted");
                assert.ok (! log.states.includes ("noBridge"), log.states.join (" "));
            }
            finally
            {
                await page.close();
            }
        });

        it ("denied: blocked without a socket storm; allowed while the page waits: connected within 2 s, no reload", async () =>
        {
            const { page, permission } = await open (appOrigin, "denied");

            try
            {
                await waitForLinkState (page, "blocked");
                assert.match (await page.textContent ("#link-explain"), /site settings/);
                await sleep (10000);
                const blocked = await linkLog (page);
                assert.ok (blocked.socketsOpened <= 1, `${blocked.socketsOpened} sockets opened in 10 s while blocked`);
                assert.deepEqual (blocked.states.filter ((s) => s !== "searching" && s !== "asking"), ["blocked"]);

                const start = Date.now();
                await permission ("granted");
                await waitForLinkState (page, "connected", 2000);
                console.log (`blocked: ${blocked.socketsOpened} sockets in 10 s; connected ${Date.now() - start} ms after the permission was granted`);
                assert.ok (! (await linkLog (page)).states.includes ("noBridge"));
            }
            finally
            {
                await page.close();
            }
        });

        it ("left to the browser, which answers by itself when headless: never reported as no bridge", async () =>
        {
            const { page } = await open (appOrigin, null);

            try
            {
                await sleep (8000);
                const log = await linkLog (page);
                console.log (`left to the browser: ${log.states.join (" → ")}, permission ${log.permission}, ${log.socketsOpened} sockets`);
                assert.ok (! log.states.includes ("noBridge"), log.states.join (" "));
                assert.ok (["asking", "blocked"].includes (log.states.at (-1)), log.states.join (" "));
            }
            finally
            {
                await page.close();
            }
        });

        it ("an https origin the plug-in does not accept, with the permission granted: refused, no search loop", async () =>
        {
            const { page } = await open (otherOrigin, "granted");

            try
            {
                await waitForLinkState (page, "refused");
                const first = await linkLog (page);
                await sleep (3000);
                const later = await linkLog (page);
                assert.equal (later.socketsOpened, first.socketsOpened, "no new sockets once refused");
                assert.ok (! later.states.includes ("noBridge"), later.states.join (" "));
                assert.match (await page.textContent ("#link-explain"), /does not accept pages from https:\/\/elsewhere\.example/);
            }
            finally
            {
                await page.close();
            }
        });
    }
    else
    {
        // Firefox finds the names at 127.0.0.1 (localDomains) and counts that address, port 443, as public.
        const prefs = { "network.dns.localDomains": "quillory.app,elsewhere.example",
                        "network.lna.address_space.public.override": "127.0.0.1:443" };

        async function withFirefox (extraPrefs, fn)
        {
            const browser = await launchBrowser ({ prefs: { ...prefs, ...extraPrefs }, insecureCerts: true });

            try
            {
                await fn (browser);
            }
            finally
            {
                await browser.close();
            }
        }

        it ("with its defaults (the gate leaves WebSockets alone): connects and plays", async () =>
        {
            await withFirefox ({}, async (browser) =>
            {
                const page = await browser.newPage (`${appOrigin}/`);
                await waitForLinkState (page, "connected");
                await page.waitForFunction (() => window.quilloryDebug.stats.playedFrames > 4800, null, { timeout: 10000 });
                const log = await linkLog (page);
                console.log (`Firefox, defaults: ${log.states.join (" → ")} (the last after ${log.msToLast} ms), permission ${log.permission}, ${log.socketsOpened} sockets`);
                assert.ok (! log.states.includes ("asking") && ! log.states.includes ("blocked"), log.states.join (" "));
                await page.close();
            });
        });

        it ("with its gate on for WebSockets: what it does is measured, and never reported as no bridge", async () =>
        {
            await withFirefox ({ "network.lna.websocket.enabled": true }, async (browser) =>
            {
                const page = await browser.newPage (`${appOrigin}/`);
                await sleep (15000);
                const log = await linkLog (page);
                const debug = await readDebug (page);
                console.log (`Firefox, network.lna.websocket.enabled: ${log.states.join (" → ")} (the last after ${log.msToLast} ms), ${log.socketsOpened} sockets in 15 s`);
                assert.ok (! log.states.includes ("noBridge") || debug.linkState === "connected", log.states.join (" "));
                await page.close();
            });
        });
    }
});
