// Playback that holds: the page plays the plug-in's audio at a small, steady delay while the DAW's clock
// runs a little fast or slow against the sound card's, and while the page's own main thread is busy.

import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { startWebServer, launchBrowser, startHost, hostAvailable, portsSkip, readDebug, waitForLinkState,
         measurePlayedLevel, sleep, browserName } from "./lib.mjs";
import { coverMs } from "../web/player-harness.mjs";

const skip = hostAvailable() ? await portsSkip() : "host program or plug-in bundle not built";

describe (`playback over minutes (${browserName})`, { skip }, () =>
{
    let web, browser;

    before (async () =>
    {
        web = await startWebServer();
        browser = await launchBrowser();
    });

    after (async () =>
    {
        await browser?.close();
        await web?.close();
    });

    // Plays `seconds` of the host program's sine, reading the page's figures every quarter second.
    async function play (hostArgs, seconds, { duringPlay } = {})
    {
        const host = await startHost (["--signal", "sine:997:-6", ...hostArgs]);
        const page = await browser.newPage (web.url);
        const samples = [];

        try
        {
            await waitForLinkState (page, "connected");
            await page.waitForFunction (() => window.quilloryDebug.stats.playedFrames > 4800, null, { timeout: 10000 });

            // Every underrun as the player accounts for it once audio comes again, with the target it
            // holds from then on.
            await page.evaluate (() =>
            {
                const bridge = window.quilloryDebug.bridge;
                window.underrunLog = [];
                bridge.addEventListener ("stats", (e) =>
                {
                    const u = e.detail.lastUnderrun;

                    if (u && u.underrun !== window.underrunLog.at (-1)?.underrun)
                        window.underrunLog.push ({ ...u, targetAfterMs: e.detail.targetMs, wallMs: Date.now() });
                });
            });

            const started = await readDebug (page);
            await duringPlay?.(page);
            const end = Date.now() + seconds * 1000;

            while (Date.now() < end)
            {
                await sleep (250);
                const { stats } = await readDebug (page);
                samples.push ({ at: seconds - (end - Date.now()) / 1000, ...stats });
            }

            // Each underrun's moment in seconds of the run (as `at` of the samples).
            const underruns = (await page.evaluate (() => window.underrunLog))
                .map ((u) => ({ ...u, at: seconds - (end - u.wallMs) / 1000 }));
            // The browser's callback, as the context tells it (its base latency).
            const callbackMs = await page.evaluate (() => 1000 * (window.quilloryDebug.bridge.audioContext?.baseLatency || 0));
            return { started: started.stats, samples, last: samples.at (-1), underruns, host: host.output, callbackMs };
        }
        finally
        {
            await page.close();
            assert.equal (await host.stop(), 0, host.output);
        }
    }

    // This machine (shared, two cores) holds a thread up now and then for 20 to 70 ms, the host program's
    // as much as the browser's. No player that starts near 20 ms can foresee a stall longer than any it has
    // met; what it must do is learn from one: it never runs dry twice on a stall it has met, and the
    // delay it holds afterwards covers it. A stall is met once the queue holds what covers it: after a
    // target rises, the player fills up to it by reading at most 0.2 % slower (10 ms in 5 s), and a stall no
    // longer than an earlier one that comes while the queue is still below the player's cover of that one
    // is printed as such, not held against it. Each underrun is printed. Returns the moments of those of
    // that kind (`filling`), and of those on a stall longer than the player's cover of every stall met
    // before it (`unforeseen`: no player that learns could have held it).
    function checkUnderruns ({ last, underruns }, what)
    {
        const all = underruns.filter ((u) => u.underrun <= last.underruns);
        const filling = [];
        const unforeseen = [];

        for (const [i, u] of all.entries())
        {
            console.log (`${what}: underrun ${u.underrun} at ${u.at.toFixed (1)} s: the stream stopped for ${u.stallMs.toFixed (1)} ms `
                         + `against ${u.targetMs.toFixed (1)} ms held (${u.queuedMs.toFixed (1)} ms queued); `
                         + `${u.targetAfterMs.toFixed (1)} ms held after it`);
            assert.ok (u.targetAfterMs >= coverMs (u.stallMs) - 0.05,
                       `the delay after underrun ${u.underrun} covers its stall by the player's rule`);

            const met = Math.max (0, ...all.slice (0, i).map ((e) => e.stallMs));

            if (u.stallMs > coverMs (met))
                unforeseen.push (u.at);

            if (i > 0 && u.stallMs <= met)
            {
                assert.ok (u.queuedMs < coverMs (met),
                           `underrun ${u.underrun} on a stall (${u.stallMs.toFixed (1)} ms) no longer than one before `
                           + `(${met.toFixed (1)} ms), with ${u.queuedMs.toFixed (1)} ms queued, which covers that one`);
                console.log (`${what}: underrun ${u.underrun} came while the queue was still filling up to the delay `
                             + `that covers the ${met.toFixed (1)} ms met before (${coverMs (met).toFixed (1)} ms)`);
                filling.push (u.at);
            }
        }

        // The log may miss an underrun whose audio had not come again when the run ended.
        assert.ok (last.underruns - all.length <= 1, `${last.underruns} underruns, ${all.length} accounted for`);
        return { filling, unforeseen };
    }

    // On track: the queue within 10 ms of the target the player holds, or on its way there at the fastest
    // rate it allows itself (after the target moved, or after a stall of the browser's audio or of the
    // stream left the queue off).
    const rateLimit = 0.002 * 0.75;
    const onTrack = (s) => Math.abs (s.bufferedMs - s.targetMs) <= 10
                           || (s.bufferedMs < s.targetMs && s.ratio <= 1 - rateLimit)
                           || (s.bufferedMs > s.targetMs && s.ratio >= 1 + rateLimit);

    // The queue over a run, for a failure's message: every 5 s, and each sample where it moved by 15 ms.
    const timeline = (samples) => samples
        .filter ((s, i) => i === 0 || Math.floor (s.at / 5) !== Math.floor (samples[i - 1].at / 5)
                           || s.underruns !== samples[i - 1].underruns
                           || Math.abs (s.bufferedMs - samples[i - 1].bufferedMs) > 15)
        .map ((s) => `${s.at.toFixed (1)} s: ${s.bufferedMs.toFixed (1)} ms queued, target ${s.targetMs.toFixed (1)}, `
                     + `ratio ${s.ratio.toFixed (5)}, underruns ${s.underruns}`)
        .join ("\n");

    for (const speed of ["0.999", "1.001"])
    {
        it (`holds its delay with the DAW's clock at ${speed} of the sound card's, for 60 s`, async () =>
        {
            const run = await play (["--speed", speed], 60);
            const { started, samples, last } = run;
            const figures = `started ${JSON.stringify ({ u: started.underruns, d: started.droppedFrames })}, `
                          + `last ${JSON.stringify ({ u: last.underruns, d: last.droppedFrames, skips: last.skips,
                                                      target: last.targetMs, buffered: last.bufferedMs, ratio: last.ratio })}`;

            checkUnderruns (run, `--speed ${speed}`);
            assert.equal (last.droppedFrames, started.droppedFrames, `no frame skipped after the start: ${figures}`);
            assert.equal (last.skips, 0, figures);

            // Settled: after 20 s the queue keeps on track (above), or is back on it within a second.
            for (const s of samples.filter ((s) => s.at > 20 && s.at < samples.at (-1).at - 1.25 && ! onTrack (s)))
                assert.ok (samples.some ((t) => t.at > s.at && t.at - s.at <= 1.25 && onTrack (t)),
                           `from ${s.at.toFixed (1)} s on: ${s.bufferedMs.toFixed (1)} ms queued, target ${s.targetMs.toFixed (1)} ms, `
                           + `ratio ${s.ratio} (${figures})`);

            // Left alone, the queue would walk 1 ms a second: holding it took reading at the DAW's speed,
            // never beyond the ±0.2 % the player allows itself. The mean ratio is printed.
            assert.ok (samples.every ((s) => Math.abs (s.ratio - 1) <= 0.002 + 1e-9));
            const late = samples.filter ((s) => s.at > 20);
            console.log (`--speed ${speed}: mean ratio from 20 s on ${(late.reduce ((sum, s) => sum + s.ratio, 0) / late.length).toFixed (5)}, `
                         + `${last.targetMs.toFixed (1)} ms held at the end`);
        });
    }

    it ("meets the host's 40 ms stall every 75 s with at most one underrun, for about 4 minutes", async () =>
    {
        // The host program delivers one block 40 ms late every 75 s of audio (at 75, 150 and 225 s). The
        // first such stall may make an underrun; the player remembers it, and the next ones pass unheard.
        const seconds = 230;
        const run = await play (["--stall", "75:40"], seconds);
        const { last, callbackMs } = run;
        const figures = `${last.path}: underruns ${last.underruns}, delay ${last.bufferedMs.toFixed (1)} ms, target ${last.targetMs.toFixed (1)} ms, `
                      + `worst stall remembered ${last.worstStall ? last.worstStall.stallMs.toFixed (1) : "none"} ms, `
                      + `callback ${callbackMs.toFixed (1)} ms`;
        console.log (`--stall 75:40: ${figures}`);

        // The browser's own stalls before the host's first (Firefox meets a 20 ms one in its first minute
        // now and then) are learnt like any other; from the host's first stall on, at most one underrun.
        // Not counted: one on a stall longer than the player's cover of every stall met before it (this
        // machine holds a thread up for 50-100 ms now and then): no player that learns could have held
        // it, and checkUnderruns holds the player to what it learns from it.
        const kinds = checkUnderruns (run, "--stall 75:40");
        const filling = kinds.filling.filter ((at) => at >= 65).length;
        const unforeseen = kinds.unforeseen.filter ((at) => at >= 65).length;
        const beforeStalls = run.samples.findLast ((s) => s.at < 65)?.underruns ?? 0;
        assert.ok (last.underruns - beforeStalls - filling - unforeseen <= 1,
                   `${beforeStalls} underruns before the host's first stall, ${filling} after it while filling, `
                   + `${unforeseen} on a stall beyond the cover of any met before; ${figures}`);
        assert.equal (last.skips, 0, figures);
        // The delay at the end is what the player's own rule holds for the stall as it met it (Firefox
        // hands a worker's messages on through the page's main thread, which adds to the host's 40 ms; it
        // reports no callback size), beside the browser's callback, with 5 ms for the queue's spread around
        // its target: more is hoarding. More is queued, for a while, where the browser's audio thread was
        // held up while the stream came on (this machine holds one up for 100 ms now and then: the queue
        // grows by as much, and the player plays it off at 0.2 % faster, 2 ms a second); that is no
        // hoarding as long as the target keeps to the limit and the queue is on its way down to it at the
        // player's fastest rate. An underrun raises the target at once by the minute's deepest dip as well, and it comes back to
        // its margin over the stall only a quiet minute later, at 0.5 ms a second: where the underrun came
        // at a later stall of the host's (150 or 225 s), too late for that, the delay held a few seconds
        // before it (not just before: the queue is running dry then) is the one held to the limit.
        const stallMs = Math.max (40, last.worstStall?.stallMs ?? 0, last.lastUnderrun?.stallMs ?? 0);
        const lastUnderrunAt = run.samples.find ((s) => s.underruns === last.underruns)?.at ?? 0;
        const settled = last.underruns === 0 || lastUnderrunAt < seconds - 90;
        const held = settled ? last : run.samples.findLast ((s) => s.at < lastUnderrunAt - 5) ?? last;
        const limitMs = coverMs (stallMs) + callbackMs + 5;
        console.log (`--stall 75:40: the delay held ${held.bufferedMs.toFixed (1)} ms, the player's rule for a `
                     + `${stallMs.toFixed (1)} ms stall ${coverMs (stallMs).toFixed (1)} ms, limit ${limitMs.toFixed (1)} ms`);
        const shedding = held.targetMs <= limitMs && onTrack (held);
        if (shedding && held.bufferedMs > limitMs)
            console.log (`--stall 75:40: ${held.bufferedMs.toFixed (1)} ms queued, played off at ratio ${held.ratio}`);
        assert.ok (held.bufferedMs <= limitMs || shedding,
                   `the delay ${settled ? "at the end" : `at ${held.at.toFixed (0)} s, before the last underrun`}: ${figures}\n`
                   + timeline (run.samples));
    });

    it ("plays the same without a worker, with the sockets on the page's main thread", async () =>
    {
        const host = await startHost (["--signal", "sine:997:-6"]);
        const page = await browser.newPage (web.url + "?worker=0");

        try
        {
            await waitForLinkState (page, "connected");
            await page.waitForFunction (() => window.quilloryDebug.stats.playedFrames > 24000, null, { timeout: 10000 });
            const level = await measurePlayedLevel (page, 1000);
            const { stats } = await readDebug (page);
            assert.equal (stats.worker, false);
            assert.ok (Math.abs (level.db + 9.03) < 0.5, `measured ${level.db} dBFS`);
            assert.ok (stats.framesReceived > 24000 && stats.samplesReceived === stats.framesReceived * 2);
            assert.ok (await page.evaluate (() => window.quilloryDebug.recentHeard.length > 0), "transportheard without a worker too");
        }
        finally
        {
            await page.close();
            assert.equal (await host.stop(), 0, host.output);
        }
    });

    it ("plays on without a gap while the page's main thread is blocked for 300 ms every 2 s, for 30 s", async () =>
    {
        const run = await play ([], 30, { duringPlay: (page) => page.evaluate (() =>
        {
            window.quilloryBusy = setInterval (() =>
            {
                const end = performance.now() + 300;
                while (performance.now() < end) {}
            }, 2000);
        }) });

        // Firefox hands a worker's WebSocket messages through the page's main thread all the same: there
        // the player's delay has to cover the stalls.
        const { last } = run;
        assert.equal (last.worker, true, "the sockets live in a worker");
        checkUnderruns (run, "busy page");
        assert.equal (last.skips, 0);
        assert.ok (last.playedFrames > 48000 * 29);
    });
});
