// A browser as its user has it: nothing turns the throttling of hidden pages off, and a page is hidden the
// way a user hides it, by a tab opened over it in the same window.
//
// Chromium is launched plainly and driven over the DevTools protocol on a pipe: the automation library
// turns background throttling off with its launch flags and keeps every page it attaches to "visible", so
// it can't show what a hidden page gets. Firefox runs under puppeteer as launchBrowser starts it, with
// Firefox's own defaults for background timers put back.

import { spawn } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromiumArgs, launchBrowser, waitFor } from "./lib.mjs";

/**
 * { name, open (url), close () }; open resolves with a page: { evaluate (fn, arg), cover (), uncover (),
 * close () }. cover() opens a tab over the page in its window (the page is then hidden), uncover() closes
 * that tab again. evaluate() runs `fn (arg)` in the page and returns its value (JSON), hidden or not.
 */
export async function launchAsUser (name)
{
    return name === "firefox" ? launchFirefoxAsUser() : launchChromiumAsUser();
}

async function launchFirefoxAsUser ()
{
    // Firefox's defaults: a background tab's timers at most once a second, and a budget beyond that.
    const browser = await launchBrowser ({ name: "firefox", prefs: { "dom.min_background_timeout_value": 1000,
                                                                     "dom.timeout.enable_budget_timer_throttling": true } });
    return {
        name: "firefox",
        open: async (url) =>
        {
            const page = await browser.newPage (url);
            let cover = null;

            return {
                evaluate: (fn, arg) => page.evaluate (fn, arg),
                // A tab of the page's own window (newPage's default), in front of it.
                cover: async () => { cover ??= await browser.context.newPage(); },
                uncover: async () => { await cover?.close(); cover = null; await page.puppeteer.bringToFront(); },
                close: async () => { await cover?.close().catch (() => {}); await page.close().catch (() => {}); },
            };
        },
        close: () => browser.close(),
    };
}

async function launchChromiumAsUser ()
{
    const profile = await mkdtemp (path.join (tmpdir(), "qv-chromium-user-"));
    // The tests' arguments (headless, no first-run pages, sound without a click): none of them touches
    // throttling. The protocol runs on fds 3 (to the browser) and 4 (from it).
    const proc = spawn (process.env.QV_CHROMIUM ?? "/usr/bin/chromium",
                        [...chromiumArgs, `--user-data-dir=${profile}`, "--remote-debugging-pipe", "--window-size=760,900", "about:blank"],
                        { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] });
    const cdp = new PipeClient (proc.stdio[3], proc.stdio[4]);
    let stderr = "";
    proc.stderr.on ("data", (d) => { stderr = (stderr + d).slice (-4000); });
    const exited = new Promise ((resolve) => proc.on ("exit", resolve));

    const close = async () =>
    {
        cdp.send ("Browser.close").catch (() => {});
        const t = setTimeout (() => proc.kill ("SIGKILL"), 5000);
        await exited;
        clearTimeout (t);
        await rm (profile, { recursive: true, force: true });
    };

    try
    {
        await waitFor ("Chromium's DevTools pipe", () => cdp.send ("Browser.getVersion").then (() => true, () => false),
                       { timeoutMs: 20000, intervalMs: 200 });
    }
    catch (e)
    {
        await close();
        throw new Error (`${e.message}: ${stderr}`);
    }

    return {
        name: "chromium",
        open: async (url) =>
        {
            const { targetId } = await cdp.send ("Target.createTarget", { url: "about:blank" });
            const { sessionId } = await cdp.send ("Target.attachToTarget", { targetId, flatten: true });
            const page = new PipePage (cdp, targetId, sessionId);
            await page.goto (url);
            return page;
        },
        close,
    };
}

class PipePage
{
    constructor (cdp, targetId, sessionId)
    {
        this.cdp = cdp;
        this.targetId = targetId;
        this.sessionId = sessionId;
        this.coverId = null;
    }

    async goto (url)
    {
        await this.cdp.send ("Page.enable", {}, this.sessionId);
        const loaded = this.cdp.once ("Page.loadEventFired", this.sessionId);
        await this.cdp.send ("Page.navigate", { url }, this.sessionId);
        await loaded;
    }

    async evaluate (fn, arg)
    {
        const expression = `(${fn.toString()}) (${JSON.stringify (arg ?? null)})`;
        const r = await this.cdp.send ("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true }, this.sessionId);

        if (r.exceptionDetails)
            throw new Error (`in the page: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);

        return r.result.value;
    }

    async cover ()
    {
        if (this.coverId === null)
            ({ targetId: this.coverId } = await this.cdp.send ("Target.createTarget", { url: "about:blank" }));
    }

    async uncover ()
    {
        if (this.coverId !== null)
            await this.cdp.send ("Target.closeTarget", { targetId: this.coverId });

        this.coverId = null;
        await this.cdp.send ("Target.activateTarget", { targetId: this.targetId });
    }

    async close ()
    {
        if (this.coverId !== null)
            await this.cdp.send ("Target.closeTarget", { targetId: this.coverId }).catch (() => {});

        await this.cdp.send ("Target.closeTarget", { targetId: this.targetId }).catch (() => {});
    }
}

// The DevTools protocol over Chromium's pipe: JSON messages, each ended by a NUL byte.
class PipeClient
{
    constructor (toBrowser, fromBrowser)
    {
        this.out = toBrowser;
        this.nextId = 1;
        this.calls = new Map();
        this.waiters = [];
        let buffered = "";

        fromBrowser.on ("data", (chunk) =>
        {
            buffered += chunk.toString ("utf8");
            let end;

            while ((end = buffered.indexOf ("\0")) >= 0)
            {
                const message = JSON.parse (buffered.slice (0, end));
                buffered = buffered.slice (end + 1);
                this.#receive (message);
            }
        });
        fromBrowser.on ("close", () =>
        {
            for (const { reject } of this.calls.values())
                reject (new Error ("Chromium's pipe closed"));

            this.calls.clear();
        });
        toBrowser.on ("error", () => {});
    }

    send (method, params = {}, sessionId)
    {
        const id = this.nextId++;
        return new Promise ((resolve, reject) =>
        {
            this.calls.set (id, { resolve, reject, method });
            this.out.write (JSON.stringify ({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + "\0");
        });
    }

    /** The next event `method` (of `sessionId`'s target). */
    once (method, sessionId)
    {
        return new Promise ((resolve) => this.waiters.push ({ method, sessionId, resolve }));
    }

    #receive (m)
    {
        if (m.id !== undefined)
        {
            const call = this.calls.get (m.id);
            this.calls.delete (m.id);

            if (m.error)
                call?.reject (new Error (`${call.method}: ${m.error.message}`));
            else
                call?.resolve (m.result);

            return;
        }

        const i = this.waiters.findIndex ((w) => w.method === m.method && (! w.sessionId || w.sessionId === m.sessionId));

        if (i >= 0)
            this.waiters.splice (i, 1)[0].resolve (m.params);
    }
}
