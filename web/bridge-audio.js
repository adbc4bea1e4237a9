// The audio graph of the bridge client: the AudioContext at the stream's rate, the player worklet that
// plays the stream, the MediaStream that carries it, the gain in front of this computer's output, and
// the marks that tell when a transport message's audio is heard.

/**
 * `events` are the owner's:
 *   sockets ()                 a promise of the WorkerLink, or of null where the stream passes this thread
 *   stats ()                   the owner's stats object, which the player's reports fill in
 *   counts ()                  the player reported: the stream's counts in stats are brought up to date
 *   emit (type, detail)        fires one of the client's events ("mediastream", "stats")
 *   heard (message, heardAt)   the audio of a transport message is heard now (performance.now() time heardAt)
 *   after (ms, fn)             runs fn after ms, on a clock a hidden page does not slow down (the link
 *                              worker's where one runs); returns a function that cancels it
 */
import { pageAfter } from "./bridge-messages.js";
import { ReportReader, makeReports, makeRing, sharedMemoryUsable } from "./bridge-ring.js";

export class BridgeAudio
{
    constructor (options, events)
    {
        this.options = options;
        this.events = events;
        this.channels = 2;
        this.audioContext = null;
        this.mediaStream = null;       // the DAW's audio as a MediaStream (stereo, at the context's rate)
        this.monitorNode = null;       // the gain in front of this computer's output, for meters
        this.#monitor = clampGain (options.monitor);
    }

    #node = null;
    #pending = [];     // audio that arrived on this thread while the worklet was loading
    #marks = new Map();   // mark id -> transport message, until the player reports it heard
    #ownMarks = 0;
    #clockRead = null;
    #monitor;
    #shared = false;   // the player reads the stream from the ring shared with the worker (marks too)
    #reports = null;   // the ReportReader of the player's reports in shared memory, where it writes them
    #report = {};      // ...and what it last read: one object for all of them
    #heardNow = (id, contextTime) => this.audioContext && this.#onHeard (this.audioContext, id, contextTime);

    /** The level of this computer's own output, 0 (silent) to 1. */
    get monitor ()
    {
        return this.#monitor;
    }

    set monitor (gain)
    {
        this.#monitor = clampGain (gain);

        if (this.monitorNode && this.audioContext)
            this.monitorNode.gain.setTargetAtTime (this.#monitor, this.audioContext.currentTime, 0.01);
    }

    async resume ()
    {
        if (this.audioContext && this.audioContext.state === "suspended")
            await this.audioContext.resume();
    }

    /**
     * The stream's rate: audio that arrives from here on is at this rate. `midLink`: the rate changed on a
     * link that has been running (a format message), not with a new link's hello.
     */
    setSampleRate (rate, { midLink = false } = {})
    {
        if (! this.options.audio || ! this.options.AudioContext)
            return;

        // Anything queued for the old context goes. The context (and with it mediaStream) lives on
        // across new links at the same rate.
        if (! this.audioContext || this.audioContext.sampleRate !== rate)
        {
            this.#pending = [];
            this.#start (rate, midLink);
        }
    }

    /**
     * A new link, or the end of one: the player forgets what it queued and its figures. Where the
     * stream passes through the worker, the worker does this in the stream's own order.
     */
    reset ()
    {
        this.#marks.clear();
        this.events.sockets().then ((link) =>
        {
            if (! link && this.#node)
                this.#node.port.postMessage ({ type: "reset" });
        });
    }

    /** Audio that arrived on this thread (no worker), for the player. */
    play (samples)
    {
        this.#toPlayer ({ type: "audio", samples }, samples);
    }

    #start (rate, midLink)
    {
        this.stop();
        const ContextClass = this.options.AudioContext;
        let context;

        try
        {
            context = new ContextClass ({ sampleRate: rate, latencyHint: this.options.latencyHint });
        }
        catch (e)
        {
            // A rate that this browser cannot run: the link goes on without sound.
            this.events.stats().audioError = String (e && e.message || e);
            return;
        }

        this.audioContext = context;
        this.events.stats().contextRate = context.sampleRate;

        const previous = this.mediaStream;
        const monitor = context.createGain();
        monitor.gain.value = this.#monitor;
        monitor.connect (context.destination);
        const stream = context.createMediaStreamDestination();
        stream.channelCount = 2;
        this.monitorNode = monitor;
        this.mediaStream = stream.stream;
        this.events.emit ("mediastream", { stream: this.mediaStream, previous });

        const setup = (async () =>
        {
            const link = await this.events.sockets();
            // Written out in full: bundlers find the worklet by this very form and emit it beside the app.
            await context.audioWorklet.addModule (this.options.workletUrl ?? new URL ("./bridge-player-worklet.js", import.meta.url));

            if (this.audioContext !== context)
                return;

            const ms = (v) => Math.round (rate * v / 1000);
            const node = new AudioWorkletNode (context, "quillory-bridge-player", {
                numberOfInputs: 0,
                numberOfOutputs: 1,
                outputChannelCount: [2],
                processorOptions: {
                    channels: this.channels,
                    startFrames: ms (this.options.startLatencyMs),
                    minFrames: ms (this.options.minLatencyMs),
                    maxFrames: ms (this.options.maxLatencyMs),
                    capacityFrames: Math.max (ms (this.options.maxLatencyMs) * 2, rate * 4),
                    callbackFrames: Math.round ((context.baseLatency || 0) * context.sampleRate),
                    // A new player waits for a new link to have run a second before it first plays (a page,
                    // its worker and worklet starting up hold the stream up now and then). After a rate
                    // change the link is past that: it plays at once, so a share goes on sounding.
                    ...(midLink ? { settleMs: 0 } : {}),
                },
            });

            node.port.onmessage = (e) => typeof e.data === "number" ? this.#onPlayerWake (context)
                                                                    : this.#onPlayerReport (context, e.data);
            node.connect (monitor);
            node.connect (stream);
            this.#node = node;

            const running = () => context.state === "running";

            if (link)
            {
                // The worker sends the stream to the player directly: through a ring in shared memory
                // where this page may have one (it is cross-origin isolated), in messages otherwise.
                // The player's reports come the same way: written into shared memory, a bare wake-up each.
                const channel = new MessageChannel();
                const shared = sharedMemoryUsable();
                let ring = shared ? makeRing (context.sampleRate) : null;
                const reports = shared ? makeReports() : null;

                try
                {
                    node.port.postMessage ({ type: "link", port: channel.port1, ring, reports }, [channel.port1]);
                    this.#reports = reports ? new ReportReader (reports) : null;
                }
                catch (e)
                {
                    ring = null;
                    node.port.postMessage ({ type: "link", port: channel.port1 }, [channel.port1]);
                }

                link.sink (channel.port2, context.sampleRate, running(), ring);
                context.addEventListener ("statechange", () =>
                {
                    if (this.audioContext === context)
                        link.running (running());
                });
            }
            else
            {
                // Of what arrived while the worklet was loading, only the newest start latency's worth is
                // played; the rest would only add delay.
                let keep = ms (this.options.startLatencyMs) * this.channels;
                const newest = [];

                for (let i = this.#pending.length - 1; i >= 0 && keep > 0; --i)
                {
                    newest.unshift (this.#pending[i]);
                    keep -= this.#pending[i].length;
                }

                for (const samples of newest)
                    node.port.postMessage ({ type: "audio", samples, backlog: true }, [samples.buffer]);
            }

            this.#pending = [];
        }) ();

        setup.catch ((e) =>
        {
            this.events.stats().audioError = String (e && e.message || e);
        });
    }

    /** Closes the context; the link goes on without sound until the next rate. */
    stop ()
    {
        const context = this.audioContext;
        this.audioContext = null;
        this.#pending = [];
        this.#marks.clear();
        this.#shared = false;
        this.#reports = null;
        this.#report = {};
        this.events.sockets().then ((link) => link?.sink (null));

        if (this.#node)
        {
            this.#node.port.onmessage = null;
            this.#node.disconnect();
            this.#node = null;
        }

        if (context)
            context.close().catch (() => {});
    }

    // A transport message waits for its audio to be heard: the player gets a mark where that audio
    // starts, as the worker found it in the stream (without a worker, at the end of what arrived so far).
    expectHeard (message, mark)
    {
        if (! this.#node)
            return;

        if (mark === undefined)
        {
            mark = { id: --this.#ownMarks };   // below 0: never one of the worker's
            this.#toPlayer ({ type: "mark", id: mark.id, back: 0 }, null);
        }
        else if (! this.#shared && this.audioContext && this.audioContext.state === "running")
        {
            this.#node.port.postMessage ({ type: "mark", id: mark.id, at: mark.at });
        }

        this.#marks.set (mark.id, message);

        // A mark whose audio never plays (the link ended, the context is suspended) is forgotten.
        if (this.#marks.size > 200)
            this.#marks.delete (this.#marks.keys().next().value);
    }

    #onHeard (context, id, contextTime)
    {
        const message = this.#marks.get (id);

        if (message === undefined)
            return;

        this.#marks.delete (id);
        const heardAt = this.#outputTime (context, contextTime);
        const dueIn = heardAt - performance.now();
        const deliver = () =>
        {
            if (this.audioContext === context)
                this.events.heard (message, heardAt);
        };

        // Held until its audio is heard, on the link worker's clock where one runs: a hidden page's own
        // timers fire up to a second late (Chrome: a minute, after five minutes hidden).
        if (dueIn > 1)
            (this.events.after ?? pageAfter) (dueIn, deliver);
        else
            deliver();
    }

    // The player wrote into shared memory: the marks heard since, and its figures where new ones came.
    #onPlayerWake (context)
    {
        if (context !== this.audioContext || ! this.#reports)
            return;

        this.#reports.heard (this.#heardNow);

        if (this.#reports.stats (this.#report))
            this.#onPlayerReport (context, this.#report);
    }

    #onPlayerReport (context, report)
    {
        if (context !== this.audioContext || ! report)
            return;

        if (report.type === "heard")
        {
            this.#onHeard (context, report.id, report.contextTime);
            return;
        }

        if (report.type !== "stats")
            return;

        const s = this.events.stats();
        const ms = (frames) => frames * 1000 / context.sampleRate;
        s.contextRate = context.sampleRate;
        s.contextState = context.state;
        s.bufferedFrames = report.bufferedFrames;
        s.bufferedMs = ms (report.bufferedFrames);
        s.targetMs = ms (report.targetFrames);
        s.jitterMs = ms (report.jitterFrames);
        s.ratio = report.ratio;
        s.path = report.path;
        this.#shared = report.path === "shared";
        s.playedFrames = report.playedFrames;
        s.underrunFrames = report.underrunFrames;
        s.underruns = report.underruns;
        s.droppedFrames = report.droppedFrames;
        s.skips = report.skips;
        // The objects in stats are made anew only when what they describe does: a report a tenth of a second
        // leaves nothing on this thread that the next one does not overwrite.
        const stall = report.lastStall;

        if (! stall)
            s.lastUnderrun = null;
        else if (! s.lastUnderrun || s.lastUnderrun.underrun !== stall.underrun)
            s.lastUnderrun = { underrun: stall.underrun, stallMs: ms (stall.frames), targetMs: ms (stall.targetFrames),
                               queuedMs: ms (stall.queuedFrames ?? 0), worstBeforeMs: ms (stall.worstBeforeFrames ?? 0) };

        if (! (report.worstStallFrames > 0))
            s.worstStall = null;
        else
        {
            s.worstStall ??= { stallMs: 0, secondsAgo: 0 };
            s.worstStall.stallMs = ms (report.worstStallFrames);
            s.worstStall.secondsAgo = report.worstStallSecondsAgo;
        }

        s.rms = report.rms;
        s.peak = report.peak;
        s.rmsDb = toDb (report.rms);
        s.peakDb = toDb (report.peak);
        s.outputLatencyMs = this.#browserLatencyMs (context);
        s.probe ??= { value: 0, contextTime: 0, wallMs: 0, heardAt: 0 };
        s.probe.value = report.probeValue;
        s.probe.contextTime = report.probeContextTime;
        s.probe.wallMs = report.probeWallMs;
        s.probe.heardAt = this.#outputTime (context, report.probeContextTime);
        this.events.counts?.();
        this.events.emit ("stats", s);
    }

    // What the browser adds after the player, and how its output clock maps to performance.now(). Both ask
    // the audio system: the latency once per context, getOutputTimestamp() once a second, extrapolated in
    // between (the two clocks run at the same speed to a fraction of a millisecond a second). Firefox is
    // not asked at all (see outputLatencyMayHang): there the clock is currentTime and the latency only
    // baseLatency, so what the sound card adds is missing from its figures.
    #outputClock (context)
    {
        const now = performance.now();
        const last = this.#clockRead;
        const same = last !== null && last.context === context;

        if (same && ! outputLatencyMayHang && now - last.at < 1000)
            return last;

        const latencyMs = same ? last.latencyMs
                        : 1000 * ((context.baseLatency || 0) + (outputLatencyMayHang ? 0 : context.outputLatency || 0));
        const stamp = ! outputLatencyMayHang && typeof context.getOutputTimestamp === "function"
                    ? context.getOutputTimestamp() : null;

        // One object per context, read anew in place (in Firefox at every report and mark heard).
        const clock = same ? last : (this.#clockRead = { context, at: 0, latencyMs, contextTime: 0, performanceTime: 0 });
        const stamped = stamp !== null && stamp.performanceTime > 0;
        clock.at = now;
        clock.contextTime = stamped ? stamp.contextTime : context.currentTime;
        clock.performanceTime = stamped ? stamp.performanceTime : now + latencyMs;
        return clock;
    }

    #browserLatencyMs (context)
    {
        return this.#outputClock (context).latencyMs;
    }

    // The time (performance.now()) at which the audio that leaves the player at `contextTime` is heard.
    #outputTime (context, contextTime)
    {
        const clock = this.#outputClock (context);
        return clock.performanceTime + (contextTime - clock.contextTime) * 1000;
    }

    // Hands a message of the stream to the player, where the stream passes through this thread.
    #toPlayer (message, samples)
    {
        if (! this.options.audio)
            return;

        if (this.#node)
        {
            // A suspended context (no user gesture yet) plays nothing; queueing for it would only
            // pile up memory, so its audio is passed over until it runs.
            if (this.audioContext && this.audioContext.state === "running")
                this.#node.port.postMessage (message, samples ? [samples.buffer] : []);
        }
        else if (samples)
        {
            // The worklet is still loading: keep the newest audio for it.
            this.#pending.push (samples);

            if (this.#pending.length > 256)
                this.#pending.shift();
        }
    }
}

// In Firefox the first read of outputLatency on a new AudioContext (getOutputTimestamp() reads it too) now
// and then hangs the page for good: its main thread waits in the audio code while the audio graph's thread
// waits for a lock (seen with PulseAudio, about once in ten new AudioContexts). It is never read there.
const outputLatencyMayHang = typeof navigator === "object" && /\bFirefox\//.test (navigator.userAgent || "");

function clampGain (value)
{
    const v = Number (value);
    return Number.isFinite (v) ? Math.min (1, Math.max (0, v)) : 0;
}

export function toDb (linear)
{
    return linear > 0 ? 20 * Math.log10 (linear) : -Infinity;
}
