// Shared pieces of the end-to-end tests: the web server for web/, Chromium, the host program with the
// plug-in, Xvfb and a pixel reader for the plug-in's window.

import { spawn, execFile } from "node:child_process";
import { createServer } from "node:http";
import { readFile, mkdtemp, rm } from "node:fs/promises";
import { existsSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { chromium } from "playwright-core";

const here = path.dirname (fileURLToPath (import.meta.url));
export const repoRoot = path.resolve (here, "../..");
export const webRoot = path.join (repoRoot, "web");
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
// Static server for web/ on 127.0.0.1; pages are opened as http://localhost:PORT so that their origin
// is one the bridge accepts.

const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
                ".css": "text/css; charset=utf-8", ".png": "image/png", ".svg": "image/svg+xml" };

export async function startWebServer (root = webRoot)
{
    const server = createServer (async (req, res) =>
    {
        const url = new URL (req.url, "http://localhost");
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
                                  "cache-control": "no-store" });
            res.end (body);
        }
        catch (e)
        {
            res.writeHead (404).end();
        }
    });

    await new Promise ((resolve) => server.listen (0, "127.0.0.1", resolve));
    const port = server.address().port;
    return { url: `http://localhost:${port}/`, close: () => new Promise ((r) => server.close (r)) };
}

//==================================================================================================
export const chromiumArgs = [
    "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--autoplay-policy=no-user-gesture-required",
];

/** Debian's Chromium with a fresh profile; close() also removes the profile. */
export async function launchBrowser ({ env, args = chromiumArgs } = {})
{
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

/** A skip reason for tests that need the bridge's ports, or false when they are all free. */
export async function portsSkip ()
{
    const held = await heldBridgePort();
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
