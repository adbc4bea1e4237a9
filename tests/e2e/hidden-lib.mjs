// What the hidden-page tests read in the reference page, hidden or not (as-user.mjs pages).

import { sleep, waitFor } from "./lib.mjs";

/**
 * Starts the page's log: each transportheard with how late it came against its heardAt and whether the
 * page was visible then, counts of transport messages and of transportheard, and the link's states with
 * the wall clock and the retry then scheduled.
 */
export function installHiddenLog (page)
{
    return page.evaluate (() =>
    {
        const d = window.quilloryDebug;
        const log = window.hiddenLog = { heard: [], transports: 0, heardCount: 0, states: [],
                                         mark: { underruns: d.stats.underruns, skips: d.stats.skips } };
        d.bridge.addEventListener ("transport", () => { log.transports++; });
        d.bridge.addEventListener ("transportheard", (e) =>
        {
            log.heardCount++;
            log.heard.push ([document.visibilityState, performance.now() - e.detail.heardAt]);
        });
        d.bridge.addEventListener ("state", (e) =>
        {
            log.states.push ({ state: e.detail.state, at: Date.now(), nextRetryMs: d.stats.nextRetryMs });
        });
    });
}

/**
 * The lateness (ms) of the transportheard events heard while the page was `visibility`, and the underruns
 * and skips since the last call (or since the log started).
 */
export function hiddenFigures (page, visibility)
{
    return page.evaluate ((visibility) =>
    {
        const log = window.hiddenLog, stats = window.quilloryDebug.stats;
        const lateness = log.heard.filter (([v]) => v === visibility).map (([, late]) => late);
        const figures = { count: lateness.length, lateness, underruns: stats.underruns - log.mark.underruns,
                          skips: stats.skips - log.mark.skips };
        log.mark = { underruns: stats.underruns, skips: stats.skips };
        return figures;
    }, visibility);
}

/** The p-th quantile (0..1) of `values`, the nearest rank; NaN for none. */
export function percentile (values, p)
{
    if (values.length === 0)
        return NaN;

    const sorted = [...values].sort ((a, b) => a - b);
    return sorted[Math.min (sorted.length - 1, Math.max (0, Math.ceil (p * sorted.length) - 1))];
}

/** The figures of hiddenFigures as a line: transportheard's lateness and the underruns. */
export function latenessLine (f)
{
    return `${f.count} transportheard, late by ${percentile (f.lateness, 0.5).toFixed (1)} ms at the median, `
         + `${percentile (f.lateness, 0.95).toFixed (1)} at the 95th percentile, ${percentile (f.lateness, 1).toFixed (1)} at most; `
         + `${f.underruns} underruns`;
}

/** How often the page's own chained 10 ms timer runs in 2 s: about 200 where nothing throttles it. */
export function pageTimerRate (page)
{
    return page.evaluate (() => new Promise ((resolve) =>
    {
        let n = 0;
        const end = performance.now() + 2000;
        const tick = () => { n++; if (performance.now() < end) setTimeout (tick, 10); else resolve (n); };
        setTimeout (tick, 10);
    }));
}

/**
 * Stops the host program, lets the page look for it for a few seconds, starts it again (`restart`) and
 * waits for the page to be connected again. Returns { host (the new one), afterReturnMs: from the new
 * host's READY to the page's "connected", afterDueMs: the same from when the host was back and the retry
 * that the page had scheduled was due, whichever came later }.
 */
export async function reconnectWhileHidden (page, host, restart, { awayMs = 2500 } = {})
{
    const stopped = await host.stop();

    if (stopped !== 0)
        throw new Error (`the host program ended with ${stopped}: ${host.output}`);

    await waitFor ("the link lost", () => page.evaluate (() => window.quilloryDebug.linkState !== "connected"), { timeoutMs: 10000 });
    await sleep (awayMs);
    const fresh = await restart();
    const backAt = Date.now();
    await waitFor ("the link again", () => page.evaluate (() => window.quilloryDebug.linkState === "connected"), { timeoutMs: 30000 });
    const states = await page.evaluate (() => window.hiddenLog.states);
    const connectedAt = states.findLast ((s) => s.state === "connected").at;
    // The retries scheduled before the link came back, each due at `at + nextRetryMs`: the first due after
    // the host was back is the one that could find it (or the search running then did).
    const dues = states.filter ((s) => s.nextRetryMs > 0 && s.at < connectedAt).map ((s) => s.at + s.nextRetryMs);
    const due = dues.filter ((t) => t >= backAt).sort ((a, b) => a - b)[0] ?? backAt;
    return { host: fresh, afterReturnMs: connectedAt - backAt, afterDueMs: connectedAt - Math.max (backAt, due) };
}
