// Shared pieces of the end-to-end tests: the web server for web/, the browser (Debian's Chromium or
// Firefox ESR, chosen by QV_BROWSER), the host program with the plug-in, Xvfb and a pixel reader for the
// plug-in's window.

import { spawn, execFile } from "node:child_process";
import { createServer } from "node:http";
import { createServer as createTlsServer } from "node:https";
import { readFile, readdir, writeFile, mkdtemp, mkdir, rm } from "node:fs/promises";
import { existsSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { chromium } from "playwright-core";

const here = path.dirname (fileURLToPath (import.meta.url));
export const repoRoot = path.resolve (here, "../..");
export const webRoot = process.env.QV_WEB_ROOT ?? path.join (repoRoot, "web");   // another copy of the client
const buildDir = process.env.QV_BUILD_DIR ?? path.join (repoRoot, "build");
export const hostBinary = process.env.QV_HOST ?? path.join (buildDir, "host/QuilloryHost_artefacts/Release/quillory-host");
export const bundlePath = process.env.QV_BUNDLE ?? path.join (buildDir, "QuilloryVoreziv_artefacts/Release/VST3/Quillory Voreziv.vst3");

export const sleep = (ms) => new Promise ((r) => setTimeout (r, ms));

export async function waitFor (what, fn, { timeoutMs = 10000, intervalMs = 50 } = {})
{
    const end = Date.now() + timeoutMs;
    let last;

    for (;;)
    {
        last = await fn();

        if (last)
            return last;

        if (Date.now() > end)
            throw new Error (`timed out after ${timeoutMs} ms waiting for ${what}`);

        await sleep (intervalMs);
    }
}

//==================================================================================================
// Static server for web/ (or another folder) on 127.0.0.1; pages are opened as http://localhost:PORT so
// that their origin is one the bridge accepts. `requests`, an array, gets { path, status } of each request.
// With `tls` ({ key, cert }) it serves https on `port` (443: the origin has no port) for the name `host`,
// which the browser is told to find at 127.0.0.1.
//
// With `isolated: true` pages are served cross-origin isolated (the stream reaches the player through
// shared memory): Cross-Origin-Opener-Policy same-origin and Cross-Origin-Embedder-Policy credentialless,
// and the same COEP on every script (the link worker's and the player worklet's among them); a page asked
// for with ?isolated=0 is then served without the two. By default pages are isolated, as a web app's
// should be; `isolated: false` serves none so.

const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
                ".css": "text/css; charset=utf-8", ".png": "image/png", ".svg": "image/svg+xml" };

export async function startWebServer (root = webRoot, { requests, tls, port: listenPort = 0, host, isolated = true } = {})
{
    const handle = async (req, res) =>
    {
        const url = new URL (req.url, "http://localhost");
        res.on ("finish", () => requests?.push ({ path: url.pathname, status: res.statusCode }));
        const rel = path.normalize (decodeURIComponent (url.pathname)).replace (/^(\.\.[/\\])+/, "");
        const file = path.join (root, rel.endsWith ("/") ? rel + "index.html" : rel);

        if (! file.startsWith (root))
        {
            res.writeHead (403).end();
            return;
        }

        try
        {
            const body = await readFile (file);
            res.writeHead (200, { "content-type": types[path.extname (file)] ?? "application/octet-stream",
                                  "cache-control": "no-store",
                                  ...isolationHeaders (file, url, isolated) });
            res.end (body);
        }
        catch (e)
        {
            res.writeHead (404).end();
        }
    };

    const server = tls ? createTlsServer (tls, handle) : createServer (handle);
    await new Promise ((resolve, reject) =>
    {
        server.once ("error", reject);
        server.listen (listenPort, "127.0.0.1", resolve);
    });
    const port = server.address().port;
    const url = tls ? `https://${host}${port === 443 ? "" : `:${port}`}/` : `http://localhost:${port}/`;
    return { url, close: () => new Promise ((r) => { server.close (r); server.closeAllConnections(); }) };
}

/** The headers that make a page cross-origin isolated (see startWebServer), for `file` asked for at `url`. */
export function isolationHeaders (file, url, isolated = true)
{
    if (! isolated || url.searchParams.get ("isolated") === "0")
        return {};

    const page = path.extname (file) === ".html";
    return page ? { "cross-origin-opener-policy": "same-origin", "cross-origin-embedder-policy": "credentialless" }
                : { "cross-origin-embedder-policy": "credentialless" };
}

//==================================================================================================
// The browser. QV_BROWSER=chromium (the default) drives /usr/bin/chromium with playwright-core;
// QV_BROWSER=firefox drives /usr/bin/firefox-esr with puppeteer-core over WebDriver BiDi, behind a small
// wrapper that offers the part of Playwright's page that the tests use. Neither downloads a browser.

export const browserName = process.env.QV_BROWSER ?? "chromium";

if (browserName !== "chromium" && browserName !== "firefox")
    throw new Error (`QV_BROWSER is "${browserName}"; it is chromium or firefox`);

export const chromiumArgs = [
    "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--autoplay-policy=no-user-gesture-required",
];

/**
 * The browser of QV_BROWSER with a fresh profile, as { name, context, newPage (url), close () }; close()
 * also removes the profile. `name` ("chromium" or "firefox") picks the other one, for tests that need
 * both. With autoplay: false the browser keeps audio suspended until the user clicks, as a browser with
 * its default settings does. `env` is added to the browser's environment. `args` replace Chromium's
 * arguments; `prefs` are added to Firefox's; insecureCerts: Firefox accepts any certificate (Chromium:
 * pass --ignore-certificate-errors in `args`).
 */
export async function launchBrowser ({ name = browserName, env, autoplay = true, args, prefs, insecureCerts = false } = {})
{
    if (name !== "chromium" && name !== "firefox")
        throw new Error (`no browser "${name}": chromium or firefox`);

    const browser = name === "firefox" ? await launchFirefox ({ env, autoplay, prefs, insecureCerts })
                                       : await launchChromium ({ env, autoplay, args });
    return { name, ...browser };
}

async function launchChromium ({ env, autoplay, args })
{
    args ??= autoplay ? chromiumArgs : chromiumArgs.filter ((a) => ! a.startsWith ("--autoplay-policy"));
    const profile = await mkdtemp (path.join (tmpdir(), "qv-chromium-"));
    const context = await chromium.launchPersistentContext (profile, {
        executablePath: process.env.QV_CHROMIUM ?? "/usr/bin/chromium",
        headless: false,   // --headless=new is passed below; Playwright's own flag would add the old mode
        args,
        viewport: { width: 760, height: 900 },
        env: { ...process.env, ...env },
    });

    return {
        context,
        newPage: async (url) =>
        {
            const page = await context.newPage();
            page.on ("pageerror", (e) => console.error ("page error:", e.message));
            if (url)
                await page.goto (url);
            return page;
        },
        close: async () =>
        {
            await context.close().catch (() => {});
            await rm (profile, { recursive: true, force: true });
        },
    };
}

// Firefox's settings for the tests: Web Audio may start without a click (unless autoplay is false), no
// first-run pages, nothing fetched from the network. Background timers are not slowed down, so that a page
// behind another behaves as it does in Chromium's headless mode.
function firefoxPrefs (autoplay)
{
    return {
        "media.autoplay.default": autoplay ? 0 : 1,            // 0 allows audible media, 1 blocks it
        "media.autoplay.block-webaudio": ! autoplay,
        "media.autoplay.blocking_policy": 0,                   // a click on the page unblocks it
        "browser.aboutwelcome.enabled": false,
        "datareporting.policy.firstRunURL": "",
        "network.captive-portal-service.enabled": false,
        "network.connectivity-service.enabled": false,
        "dom.min_background_timeout_value": 4,
        "dom.timeout.enable_budget_timer_throttling": false,
    };
}

/**
 * A PulseAudio daemon of our own with a null sink, for headless Firefox, which keeps every AudioContext
 * suspended where it finds no audio server. It runs as the current user (root too) with a runtime folder
 * and home in a temporary folder, and accepts clients on its socket there without a cookie. Returns the
 * environment that points a client at it, and stop().
 */
export async function startPulseAudio ()
{
    const dir = await mkdtemp (path.join (tmpdir(), "qv-pulse-"));
    const runtime = path.join (dir, "runtime");
    await mkdir (runtime, { mode: 0o700 });
    // The daemon's own default rate is what Firefox opens its output at (and so the rate of the graph
    // that decodes WebRTC audio), whatever the sink's: 48 kHz too.
    await mkdir (path.join (dir, "config/pulse"), { recursive: true });
    await writeFile (path.join (dir, "config/pulse/daemon.conf"), "default-sample-rate = 48000\nalternate-sample-rate = 48000\n");
    const socket = path.join (runtime, "native");

    // The sink is loaded before the socket opens, so a client that finds the socket finds the sink. It
    // runs at 48 kHz, as the daemon's default does: at 44.1 kHz Firefox resampled what WebRTC decodes at
    // 48 kHz (a 19 kHz tone came 9 dB low).
    const proc = spawn ("pulseaudio", [
        "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=false",
        "--log-target=stderr", "--log-level=error",
        "-L", "module-null-sink sink_name=qv_null rate=48000 sink_properties=device.description=null",
        "-L", `module-native-protocol-unix socket=${socket} auth-anonymous=1`,
    ], {
        env: { PATH: process.env.PATH, HOME: dir, XDG_RUNTIME_DIR: runtime, PULSE_RUNTIME_PATH: runtime,
               XDG_CONFIG_HOME: path.join (dir, "config"), PULSE_STATE_PATH: path.join (dir, "state"),
               PULSE_CONFIG_PATH: path.join (dir, "config/pulse") },
        stdio: ["ignore", "ignore", "pipe"],
    });

    let output = "", exitCode = null;
    proc.stderr.on ("data", (d) => { output += d; });
    const exited = new Promise ((resolve) => proc.on ("exit", (code, signal) => { exitCode = code ?? signal; resolve(); }));
    proc.on ("error", (e) => { output += String (e); exitCode ??= "error"; });
    const killOnExit = () => proc.kill ("SIGKILL");
    process.on ("exit", killOnExit);

    const stop = async () =>
    {
        process.off ("exit", killOnExit);

        if (exitCode === null)
        {
            proc.kill ("SIGTERM");
            const t = setTimeout (() => proc.kill ("SIGKILL"), 5000);
            await exited;
            clearTimeout (t);
        }

        await rm (dir, { recursive: true, force: true });
    };

    try
    {
        await waitFor ("PulseAudio's socket", () =>
        {
            if (exitCode !== null)
                throw new Error (`pulseaudio ended (${exitCode}) before it listened: ${output}`);
            return existsSync (socket);
        }, { timeoutMs: 10000, intervalMs: 20 });
    }
    catch (e)
    {
        await stop();
        throw e;
    }

    return { env: { PULSE_SERVER: `unix:${socket}` }, stop };
}

async function launchFirefox ({ env, autoplay, prefs, insecureCerts })
{
    const { default: puppeteer } = await import ("puppeteer-core");
    const pulse = await startPulseAudio();
    const profile = await mkdtemp (path.join (tmpdir(), "qv-firefox-"));
    let browser;

    try
    {
        browser = await puppeteer.launch ({
            browser: "firefox",
            protocol: "webDriverBiDi",
            executablePath: process.env.QV_FIREFOX ?? "/usr/bin/firefox-esr",
            headless: true,
            userDataDir: profile,
            extraPrefsFirefox: { ...firefoxPrefs (autoplay), ...prefs },
            acceptInsecureCerts: insecureCerts,
            defaultViewport: { width: 760, height: 900 },
            env: { ...process.env, ...pulse.env, ...env },
        });
    }
    catch (e)
    {
        await pulse.stop();
        await rm (profile, { recursive: true, force: true });
        throw e;
    }

    return {
        context: browser,
        pid: browser.process()?.pid,   // the main process, whose children are the content processes
        newPage: async (url) =>
        {
            // A window of its own for each page, so none is a background tab.
            const page = await browser.newPage ({ type: "window" });
            page.on ("pageerror", (e) =>
            {
                // Firefox reports each WebSocket that it could not open (a port of the range that
                // nothing listens on) as a script error; the module expects those.
                if (! /connection to (the server at )?ws:\/\//.test (e.message))
                    console.error ("page error:", e.message);
            });
            if (url)
                await page.goto (url);
            return wrapPuppeteerPage (page);
        },
        close: async () =>
        {
            await browser.close().catch (() => {});
            await pulse.stop();
            await rm (profile, { recursive: true, force: true });
        },
    };
}

// The part of Playwright's page that the tests use, on a puppeteer page. Text and visibility are read
// from the page itself; clicks are real input (a click lets the page start its audio).
function wrapPuppeteerPage (page)
{
    // WebDriver BiDi sends an object that a result holds twice (the hello in hello and in hellos) the
    // second time as a bare reference, which puppeteer turns into undefined. So results travel as JSON,
    // with what JSON lacks (infinities, NaN, typed arrays) spelled out, as Playwright returns them.
    const evaluate = async (fn, arg) =>
    {
        const text = await page.evaluate (async (source, arg) =>
        {
            const value = await (0, eval) (`(${source})`) (arg);
            return JSON.stringify (value, function (key, v)
            {
                if (typeof v === "number" && ! Number.isFinite (v))
                    return { $number: String (v) };
                if (ArrayBuffer.isView (v))
                    return { $typed: v.constructor.name, values: Array.from (v) };
                return v;
            });
        }, fn.toString(), arg);

        return text === undefined ? undefined : JSON.parse (text, (key, v) =>
        {
            if (v && typeof v === "object" && typeof v.$number === "string")
                return Number (v.$number);
            if (v && typeof v === "object" && typeof v.$typed === "string")
                return new globalThis[v.$typed] (v.values);
            return v;
        });
    };

    const element = (selector) => page.evaluate ((s) => !! document.querySelector (s), selector).then ((found) =>
    {
        if (! found)
            throw new Error (`no element matches ${selector}`);
    });

    const wrapper = {
        puppeteer: page,
        url: () => page.url(),
        goto: (url) => page.goto (url),
        close: () => page.close(),
        on: (event, handler) => { page.on (event, handler); return wrapper; },
        evaluate: (fn, arg) => evaluate (fn, arg),
        // Polls every 50 ms unless told otherwise (Playwright's default, animation frames, stalls in
        // a page that does not paint).
        waitForFunction: (fn, arg, { timeout = 30000, polling = 50 } = {}) =>
            page.waitForFunction (fn, { timeout, polling }, arg),
        textContent: async (selector) =>
        {
            await element (selector);
            return page.evaluate ((s) => document.querySelector (s).textContent, selector);
        },
        // Visible as Playwright has it: a box that is not empty, and not visibility: hidden.
        isVisible: (selector) => page.evaluate ((s) =>
        {
            const e = document.querySelector (s);

            if (! e)
                return false;

            const box = e.getBoundingClientRect();
            return box.width > 0 && box.height > 0 && getComputedStyle (e).visibility !== "hidden";
        }, selector),
        click: (selector) => page.locator (selector).click(),
        // As Playwright's fill: the whole text at once and one input event.
        fill: async (selector, value) =>
        {
            await element (selector);
            await page.evaluate ((s, v) =>
            {
                const e = document.querySelector (s);
                e.focus();
                e.value = v;
                e.dispatchEvent (new Event ("input", { bubbles: true }));
            }, selector, value);
        },
        check: (selector) => setChecked (selector, true),
        uncheck: (selector) => setChecked (selector, false),
    };

    async function setChecked (selector, checked)
    {
        await element (selector);

        if (await page.evaluate ((s) => document.querySelector (s).checked, selector) !== checked)
            await wrapper.click (selector);

        if (await page.evaluate ((s) => document.querySelector (s).checked, selector) !== checked)
            throw new Error (`${selector} did not become ${checked ? "checked" : "unchecked"}`);
    }

    return wrapper;
}

/** Reads window.quilloryDebug of a page as plain data. */
export function readDebug (page)
{
    return page.evaluate (() =>
    {
        const d = window.quilloryDebug;
        return d ? { linkState: d.linkState, port: d.port, hello: d.hello, transport: d.transport,
                     format: d.format, stats: { ...d.stats }, contextRate: d.contextRate,
                     contextState: d.contextState, hellos: d.hellos, busyGreetings: d.busyGreetings,
                     formats: d.formats, transportCount: d.transportCount, takenCount: d.takenCount }
                 : null;
    });
}

export function waitForLinkState (page, state, timeoutMs = 15000)
{
    return page.waitForFunction ((s) => window.quilloryDebug && window.quilloryDebug.linkState === s,
                                 state, { timeout: timeoutMs, polling: 50 });
}

/** Collects the RMS of what the page plays over `ms`, averaged in the power domain, in dBFS. */
export async function measurePlayedLevel (page, ms = 1500)
{
    return page.evaluate (async (ms) =>
    {
        const bridge = window.quilloryDebug.bridge;
        let power = 0, n = 0;
        const onStats = (e) => { if (e.detail.rms > 0) { power += e.detail.rms * e.detail.rms; n++; } };
        bridge.addEventListener ("stats", onStats);
        await new Promise ((r) => setTimeout (r, ms));
        bridge.removeEventListener ("stats", onStats);
        return { db: n > 0 ? 10 * Math.log10 (power / n) : -Infinity, reports: n };
    }, ms);
}

//==================================================================================================
// The host program with the plug-in.

export function hostAvailable ()
{
    return existsSync (hostBinary) && existsSync (bundlePath);
}

/**
 * The first of the bridge's ports 47231-47235 that another program listens on (a DAW with the plug-in
 * loaded, another copy of the tests), or 0 when the range is free. A page connects to the first port that
 * answers, so tests that count on reaching the bridge or stand-in they started need the whole range.
 */
export async function heldBridgePort ()
{
    const { createServer: createTcpServer } = await import ("node:net");

    for (let port = 47231; port <= 47235; ++port)
    {
        const free = await new Promise ((resolve) =>
        {
            const server = createTcpServer();
            server.once ("error", () => resolve (false));
            server.listen (port, "127.0.0.1", () => server.close (() => resolve (true)));
        });

        if (! free)
            return port;
    }

    return 0;
}

/**
 * A skip reason for tests that need the bridge's ports, or false when they are all free. Under run.sh
 * (QV_PORTS_OURS=1: a network namespace of the run's own) a held port is no reason to skip but a fault,
 * something an earlier test left running: it throws.
 */
export async function portsSkip ()
{
    const held = await heldBridgePort();

    if (held !== 0 && process.env.QV_PORTS_OURS === "1")
        throw new Error (`port ${held} is held in the tests' own network namespace: an earlier test left something listening`);

    return held !== 0 ? `port ${held} is held by another program: these tests need 47231-47235 free` : false;
}

/**
 * Starts `quillory-host run <bundle> ...args` and resolves once it printed READY. Its output is kept
 * in `output` for failure messages. stop() sends SIGINT and waits for a clean end.
 */
export async function startHost (args, { env, readyTimeoutMs = 30000 } = {})
{
    const proc = spawn (hostBinary, ["run", bundlePath, ...args], {
        env: { ...process.env, ...env },
        stdio: ["ignore", "pipe", "pipe"],
    });

    const host = { proc, output: "", exitCode: null, exited: null };
    host.exited = new Promise ((resolve) => proc.on ("exit", (code, signal) =>
    {
        host.exitCode = code ?? signal;
        resolve (host.exitCode);
    }));
    proc.stdout.on ("data", (d) => { host.output += d; });
    proc.stderr.on ("data", (d) => { host.output += d; });

    host.stop = async () =>
    {
        if (host.exitCode === null)
        {
            proc.kill ("SIGINT");
            const t = setTimeout (() => proc.kill ("SIGKILL"), 8000);
            await host.exited;
            clearTimeout (t);
        }

        return host.exitCode;
    };

    try
    {
        await waitFor ("READY from the host program", () =>
        {
            if (host.exitCode !== null)
                throw new Error (`host program ended (${host.exitCode}) before READY:\n${host.output}`);
            return /^READY$/m.test (host.output);
        }, { timeoutMs: readyTimeoutMs });
    }
    catch (e)
    {
        await host.stop();
        throw e;
    }

    return host;
}

//==================================================================================================
// Xvfb and pixels of the plug-in's window.

const run = promisify (execFile);

export async function startXvfb ({ width = 1024, height = 768 } = {})
{
    for (let n = 91; n < 140; ++n)
    {
        if (existsSync (`/tmp/.X11-unix/X${n}`) || existsSync (`/tmp/.X${n}-lock`))
            continue;

        const proc = spawn ("Xvfb", [`:${n}`, "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp"],
                            { stdio: "ignore" });
        let ended = false;
        proc.on ("exit", () => { ended = true; });

        try
        {
            await waitFor ("Xvfb", () => { if (ended) throw new Error ("Xvfb ended"); return existsSync (`/tmp/.X11-unix/X${n}`); },
                           { timeoutMs: 5000 });
        }
        catch (e)
        {
            proc.kill();
            continue;
        }

        return {
            display: `:${n}`,
            stop: async () => { if (! ended) { proc.kill(); await new Promise ((r) => proc.on ("exit", r)); } },
        };
    }

    throw new Error ("no free X display for Xvfb");
}

/** The window of `display` named `name` as { width, height, rgb }, via ImageMagick; throws while there is none. */
export async function grabWindow (display, name)
{
    const { stdout } = await run ("import", ["-display", display, "-window", name, "-depth", "8", "ppm:-"],
                                  { encoding: "buffer", maxBuffer: 64 << 20 });
    return parsePpm (stdout);
}

export function parsePpm (buf)
{
    // P6 <ws> width <ws> height <ws> maxval <one ws> data
    let pos = 0;
    const fields = [];

    while (fields.length < 4)
    {
        while (/\s/.test (String.fromCharCode (buf[pos])))
            pos++;

        if (buf[pos] === 0x23)   // comment
        {
            while (buf[pos] !== 0x0a)
                pos++;
            continue;
        }

        let start = pos;
        while (! /\s/.test (String.fromCharCode (buf[pos])))
            pos++;
        fields.push (buf.subarray (start, pos).toString());
    }

    if (fields[0] !== "P6" || fields[3] !== "255")
        throw new Error (`unexpected image header ${fields.join (" ")}`);

    return { width: +fields[1], height: +fields[2], rgb: buf.subarray (pos + 1) };
}

/** Average colour of a rectangle of a grabbed image, as 0xRRGGBB. */
export function averageColour (screen, x, y, w, h)
{
    let r = 0, g = 0, b = 0, n = 0;

    for (let yy = y; yy < y + h; ++yy)
        for (let xx = x; xx < x + w; ++xx)
        {
            const i = (yy * screen.width + xx) * 3;
            r += screen.rgb[i]; g += screen.rgb[i + 1]; b += screen.rgb[i + 2]; n++;
        }

    return (Math.round (r / n) << 16) | (Math.round (g / n) << 8) | Math.round (b / n);
}

export function colourDistance (a, b)
{
    const d = (s) => ((a >> s) & 255) - ((b >> s) & 255);
    return Math.max (Math.abs (d (16)), Math.abs (d (8)), Math.abs (d (0)));
}

//==================================================================================================
// The resident memory of the page's content process, in bytes: the largest of the descendants of Firefox's
// main process `pid` (they hang below a fork server) whose command line says they serve web content.
export async function firefoxContentMemory (pid)
{
    const processes = [];

    for (const entry of await readdir ("/proc"))
    {
        if (! /^\d+$/.test (entry))
            continue;

        try
        {
            const cmdline = await readFile (`/proc/${entry}/cmdline`, "utf8");
            const status = await readFile (`/proc/${entry}/status`, "utf8");
            processes.push ({ pid: Number (entry), ppid: Number (/^PPid:\s+(\d+)/m.exec (status)?.[1]),
                              content: cmdline.includes ("-isForBrowser"),
                              rss: Number (/^VmRSS:\s+(\d+)/m.exec (status)?.[1] ?? 0) * 1024 });
        }
        catch
        {
            // gone meanwhile
        }
    }

    const ours = new Set ([pid]);
    let largest = 0, grew = true;

    while (grew)
    {
        grew = false;
        for (const p of processes)
            if (ours.has (p.ppid) && ! ours.has (p.pid))
            {
                ours.add (p.pid);
                grew = true;
                if (p.content)
                    largest = Math.max (largest, p.rss);
            }
    }

    return largest;
}
