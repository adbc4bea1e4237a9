// Quillory Voreziv bridge client.
//
// A self-contained ES module that a page of the web app can import as it is. It finds the plug-in's
// bridge on 127.0.0.1 (ports 47231..47235, tried in order), keeps the link up, turns the bridge's
// messages into events, plays the streamed audio through an AudioWorklet, offers it as a MediaStream
// for sharing and recording, and sends the page's status.
//
// The WebSockets live in a dedicated worker (bridge-link-worker.js), which hands the audio straight to
// the player worklet (bridge-player-worklet.js): a busy main thread holds up events, never the sound.
// Where no worker can be started, the module does the same on the main thread.
//
//   import { QuilloryBridge } from "./quillory-bridge.js";
//   const bridge = new QuilloryBridge ();
//   bridge.addEventListener ("transport", (e) => console.log (e.detail.bar, e.detail.beat));
//   bridge.connect ();
//   bridge.setStatus ({ sharing: true, song: "Summer Rain" });
//
// Events (all CustomEvent, payload in `detail`):
//   state      { state, previous, port }      link state changed (see LinkState)
//   hello      hello message                  a bridge greeted us and serves this page
//   busy       hello message (busy: true)     a bridge answered but serves another page
//   transport  transport message              position, tempo and time signature, as it arrives
//   transportheard transport message          the same message when the audio that came with it is heard
//   format     { sampleRate }                 the host's sample rate changed
//   taken      {}                             another page took the session over
//   audio      { samples: Float32Array, frames }   one binary frame, interleaved stereo (handed over
//                                             only while the page listens for this event)
//   mediastream { stream, previous }          a new `mediaStream` (the first one, and after a rate change)
//   stats      the `stats` object             about ten times a second while audio plays
//   message    any other text message         for forward compatibility

export const BRIDGE_PORTS = [47231, 47232, 47233, 47234, 47235];

export const LinkState = Object.freeze ({
    idle: "idle",             // nothing attempted yet, or disconnect() was called
    searching: "searching",   // trying the ports one after the other
    connected: "connected",   // greeted and served
    busy: "busy",             // the bridge serves another page; takeOver() replaces it
    taken: "taken",           // another page took over; connect() or takeOver() to come back
    noBridge: "noBridge",     // no port answered; a new search follows after a pause
    lost: "lost",             // the served link dropped; a new search follows after a pause
});

const littleEndian = new Uint8Array (new Uint16Array ([1]).buffer)[0] === 1;

function defaultUrl (file)
{
    return new URL (file, import.meta.url).href;
}

export class QuilloryBridge extends EventTarget
{
    constructor (options = {})
    {
        super();
        this.options = {
            address: "127.0.0.1",
            ports: BRIDGE_PORTS,
            // How long one port may take from opening the socket to the hello message. The bridge reads
            // a newcomer's request between its passes over the served page (a few milliseconds apart) and
            // greets it at once. But Chromium holds each new WebSocket of a page back for up to 5 s once
            // many of its earlier ones failed (a page that searched for a while without a bridge; one we
            // give up on counts as failed too): a shorter wait gave up on every port before the browser
            // had even tried it, and the page never found the bridge again.
            portTimeoutMs: 6000,
            reconnect: true,
            backoffMinMs: 500,
            backoffMaxMs: 8000,
            audio: true,
            // The player's delay: it starts near startLatencyMs, rises when the stream's arrivals need more
            // room and comes down again after a quiet minute, within minLatencyMs..maxLatencyMs. Clock drift
            // between the DAW and the sound card is taken up by playing a hair faster or slower; audio is
            // skipped only when more than maxLatencyMs piles up at once.
            startLatencyMs: 20,
            minLatencyMs: 10,
            maxLatencyMs: 600,
            latencyHint: "interactive",
            // The level of this computer's own output (0..1). The audio reaches `mediaStream` whatever it
            // is; beside the DAW, which already plays the same sound, anything above 0 is an echo.
            monitor: 0,
            // true: the sockets live in a worker, which hands the audio to the player directly; false: on the
            // page's main thread. ("auto", the earlier default, means true.)
            worker: true,
            workerUrl: null,
            workletUrl: null,
            WebSocket: globalThis.WebSocket,
            AudioContext: globalThis.AudioContext,
            ...options,
        };

        this.state = LinkState.idle;
        this.port = null;
        this.hello = null;
        this.transport = null;
        this.format = null;
        this.sampleRate = null;
        this.channels = 2;
        this.status = null;            // last status set by the page: { sharing, song }
        this.audioContext = null;
        this.mediaStream = null;       // the DAW's audio as a MediaStream (stereo, at the context's rate)
        this.monitorNode = null;       // the gain in front of this computer's output, for meters
        this.stats = this.#freshStats();

        this.#monitor = clampGain (this.options.monitor);
        this.#ws = null;
        this.#generation = 0;
        this.#retryTimer = null;
        this.#backoffMs = this.options.backoffMinMs;
        this.#wantTakeover = false;
        this.#node = null;
        this.#pending = [];
        this.#link = undefined;
        this.#audioListeners = 0;
        this.#marks = new Map();
    }

    #ws;
    #generation;
    #retryTimer;
    #backoffMs;
    #wantTakeover;
    #node;
    #pending;
    #link;            // a promise of the WorkerLink, or of null where the sockets live on this thread
    #audioListeners;
    #marks;           // mark id -> transport message, until the player reports it heard
    #ownMarks = 0;
    #clockRead = null;
    #monitor;

    //==============================================================================================
    // Link

    /** Starts looking for the bridge. With { takeover: true } a page that is served now is replaced. */
    connect ({ takeover = false } = {})
    {
        this.#closeSocket();
        this.#clearRetry();
        this.#wantTakeover = takeover;
        this.#backoffMs = this.options.backoffMinMs;
        this.#search();
    }

    /** Connects and asks the bridge to drop the page that it serves now. */
    takeOver ()
    {
        this.connect ({ takeover: true });
    }

    /** Closes the link and stops reconnecting. Audio stops too. */
    disconnect ()
    {
        this.#clearRetry();
        this.#closeSocket();
        this.#setState (LinkState.idle);
        this.#stopAudio();
    }

    /**
     * Stores the page's status and sends it when it differs from the last one sent; it is sent again
     * after every new connection, because the bridge forgets "sharing" when a link ends.
     */
    setStatus ({ sharing = false, song = "" } = {})
    {
        const next = { sharing: !! sharing, song: String (song ?? "") };
        const same = this.status && this.status.sharing === next.sharing && this.status.song === next.song;
        this.status = next;

        if (! same)
            this.#sendStatus();
    }

    /** Browsers start an AudioContext suspended without a user gesture: call this from a click. */
    async resumeAudio ()
    {
        if (this.audioContext && this.audioContext.state === "suspended")
            await this.audioContext.resume();
    }

    /** The level of this computer's own output, 0 (silent; the default) to 1. */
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

    addEventListener (type, listener, options)
    {
        super.addEventListener (type, listener, options);

        if (type === "audio" && listener && ++this.#audioListeners === 1)
            this.#link?.then ((link) => link?.tap (true));
    }

    removeEventListener (type, listener, options)
    {
        super.removeEventListener (type, listener, options);

        if (type === "audio" && listener && this.#audioListeners > 0 && --this.#audioListeners === 0)
            this.#link?.then ((link) => link?.tap (false));
    }

    //==============================================================================================
    // The worker that holds the sockets, started once; resolves with null where none can run.
    #startLink ()
    {
        if (this.#link !== undefined)
            return this.#link;

        const wanted = this.options.worker !== false;
        const usable = wanted
                    && typeof globalThis.Worker === "function"
                    && this.options.WebSocket === globalThis.WebSocket;

        this.#link = ! usable ? Promise.resolve (null) : new Promise ((resolve) =>
        {
            let worker;

            try
            {
                worker = new Worker (this.options.workerUrl ?? defaultUrl ("./bridge-link-worker.js"));
            }
            catch (e)
            {
                resolve (null);
                return;
            }

            const fail = () => { clearTimeout (timer); worker.terminate(); resolve (null); };
            const timer = setTimeout (fail, 3000);
            worker.onerror = fail;
            worker.onmessage = (e) =>
            {
                if (e.data && e.data.ev === "ready")
                {
                    clearTimeout (timer);
                    worker.onerror = null;
                    resolve (new WorkerLink (worker, {
                        audio: (samples, frames) => this.#emit ("audio", { samples, frames }),
                        counts: (c) => this.#onCounts (c),
                    }));
                }
            };
        });

        this.#link.then ((link) =>
        {
            this.stats.worker = !! link;

            if (link && this.#audioListeners > 0)
                link.tap (true);
        });

        return this.#link;
    }

    async #search ()
    {
        const generation = ++this.#generation;
        this.#setState (LinkState.searching);
        const link = await this.#startLink();

        if (generation !== this.#generation)
            return;

        for (const port of this.options.ports)
        {
            const outcome = await this.#tryPort (port, generation, link);

            if (generation !== this.#generation)
                return;   // connect() or disconnect() was called meanwhile

            if (outcome === "served" || outcome === "busy")
                return;
        }

        this.#scheduleRetry();
        this.#setState (LinkState.noBridge);
    }

    // Resolves with "served", "busy" or "failed" once the outcome of this port is known. When served,
    // the socket stays open and its later life is handled by #onServedClose.
    #tryPort (port, generation, link)
    {
        return new Promise ((resolve) =>
        {
            const url = `ws://${this.options.address}:${port}${attemptPath()}${this.#wantTakeover ? "?takeover=1" : ""}`;
            let ws;

            try
            {
                ws = link ? link.open (url) : new this.options.WebSocket (url);
            }
            catch (e)
            {
                resolve ("failed");
                return;
            }

            ws.binaryType = "arraybuffer";
            let settled = false;

            const settle = (outcome) =>
            {
                if (settled)
                    return;

                settled = true;
                clearTimeout (timer);
                resolve (outcome);
            };

            const timer = setTimeout (() =>
            {
                ws.onopen = ws.onmessage = ws.onerror = ws.onclose = null;
                try { ws.close(); } catch (e) {}
                settle ("failed");
            }, this.options.portTimeoutMs);

            ws.onerror = () => {};   // the close event that follows decides
            ws.onclose = () =>
            {
                if (! settled)
                    settle ("failed");
            };

            ws.onmessage = (event) =>
            {
                if (generation !== this.#generation)
                {
                    ws.onmessage = ws.onclose = null;
                    try { ws.close(); } catch (e) {}
                    settle ("failed");
                    return;
                }

                const message = typeof event.data === "string" ? parseMessage (event.data) : null;

                // Anything before the hello is not our bridge.
                if (! message || message.type !== "hello" || message.app !== "quillory-session")
                {
                    ws.onmessage = ws.onclose = null;
                    try { ws.close(); } catch (e) {}
                    settle ("failed");
                    return;
                }

                if (message.busy === true)
                {
                    // The bridge holds this socket open until the page closes it (a second at most).
                    ws.onmessage = ws.onclose = null;
                    try { ws.close(); } catch (e) {}
                    this.port = port;
                    this.hello = message;
                    this.#setState (LinkState.busy);
                    this.#emit ("busy", message);
                    settle ("busy");
                    return;
                }

                this.#ws = ws;
                this.port = port;
                this.#wantTakeover = false;
                this.#backoffMs = this.options.backoffMinMs;
                ws.onmessage = (e) => this.#onServedMessage (ws, e);
                ws.onclose = () => this.#onServedClose (ws);
                link?.serve (ws, Number (message.sampleRate), message.channels === 1 ? 1 : 2);
                this.#onHello (message);
                settle ("served");
            };
        });
    }

    #onHello (message)
    {
        this.hello = message;
        this.channels = message.channels === 1 ? 1 : 2;
        const worker = this.stats.worker;
        this.stats = this.#freshStats();
        this.stats.worker = worker;
        this.#marks.clear();
        this.#setSampleRate (Number (message.sampleRate));
        this.#resetPlayer();
        this.#setState (LinkState.connected);
        this.#emit ("hello", message);

        if (this.status)
            this.#sendStatus();
    }

    #onServedMessage (ws, event)
    {
        if (ws !== this.#ws)
            return;

        if (typeof event.data !== "string")
        {
            this.#onAudio (event.data);
            return;
        }

        const message = parseMessage (event.data);

        if (! message)
            return;   // not JSON: ignored

        switch (message.type)
        {
            case "transport":
                this.transport = message;
                this.#expectHeard (message, event.mark);
                this.#emit ("transport", message);
                break;

            case "format":
                this.format = message;
                this.#setSampleRate (Number (message.sampleRate));
                this.#emit ("format", message);
                break;

            case "taken":
                // The bridge closes the socket next; no reconnect: the other page has the session now.
                this.#ws = null;
                ws.onmessage = ws.onclose = null;
                try { ws.close(); } catch (e) {}
                this.#generation++;
                this.#setState (LinkState.taken);
                this.#emit ("taken", {});
                this.#resetPlayer();
                break;

            default:
                this.#emit ("message", message);
                break;
        }
    }

    #onServedClose (ws)
    {
        if (ws !== this.#ws)
            return;

        this.#ws = null;
        this.#resetPlayer();
        this.#scheduleRetry();
        this.#setState (LinkState.lost);
    }

    #scheduleRetry ()
    {
        this.stats.nextRetryMs = null;

        if (! this.options.reconnect)
            return;

        this.#clearRetry();
        const delay = this.#backoffMs;
        this.#backoffMs = Math.min (this.#backoffMs * 2, this.options.backoffMaxMs);
        this.#retryTimer = setTimeout (() =>
        {
            this.#retryTimer = null;
            this.#search();
        }, delay);
        this.stats.nextRetryMs = delay;
    }

    #clearRetry ()
    {
        if (this.#retryTimer !== null)
            clearTimeout (this.#retryTimer);

        this.#retryTimer = null;
    }

    #closeSocket ()
    {
        this.#generation++;
        const ws = this.#ws;
        this.#ws = null;

        if (ws)
        {
            ws.onmessage = ws.onclose = null;
            try { ws.close(); } catch (e) {}
        }
    }

    #sendStatus ()
    {
        const ws = this.#ws;

        if (! ws || ws.readyState !== 1 || ! this.status)
            return false;

        ws.send (JSON.stringify ({ type: "status", sharing: this.status.sharing, song: this.status.song }));
        this.stats.statusSent++;
        return true;
    }

    #setState (state)
    {
        if (state === this.state)
            return;

        const previous = this.state;
        this.state = state;
        this.#emit ("state", { state, previous, port: this.port });
    }

    #emit (type, detail)
    {
        this.dispatchEvent (new CustomEvent (type, { detail }));
    }

    //==============================================================================================
    // Audio

    // Binary frames that reach this thread: only where the sockets live here (no worker).
    #onAudio (data)
    {
        if (! (data instanceof ArrayBuffer))
            return;

        const count = Math.floor (data.byteLength / 4);
        const frames = Math.floor (count / this.channels);
        const usable = frames * this.channels;

        if (usable === 0)
            return;

        let samples;

        if (littleEndian && data.byteLength === usable * 4)
        {
            samples = new Float32Array (data);
        }
        else
        {
            const view = new DataView (data);
            samples = new Float32Array (usable);

            for (let i = 0; i < usable; ++i)
                samples[i] = view.getFloat32 (i * 4, true);
        }

        this.stats.binaryFrames++;
        this.stats.framesReceived += frames;
        this.stats.samplesReceived += usable;

        if (this.#audioListeners > 0)
            this.#emit ("audio", { samples: samples.slice(), frames });

        this.#toPlayer ({ type: "audio", samples }, samples);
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

    #onCounts (c)
    {
        this.stats.binaryFrames = c.binaryFrames;
        this.stats.framesReceived = c.framesReceived;
        this.stats.samplesReceived = c.samplesReceived;
    }

    #setSampleRate (rate)
    {
        if (! Number.isFinite (rate) || rate < 3000 || rate > 768000)
            return;

        this.sampleRate = rate;

        if (! this.options.audio || ! this.options.AudioContext)
            return;

        // Audio that arrives from here on is at the new rate; anything queued for the old context goes.
        // The context (and with it mediaStream) lives on across new links at the same rate.
        if (! this.audioContext || this.audioContext.sampleRate !== rate)
        {
            this.#pending = [];
            this.#startAudio (rate);
        }
    }

    // A new link, or the end of one: the player forgets what it queued and its figures. Where the
    // stream passes through the worker, the worker does this in the stream's own order.
    #resetPlayer ()
    {
        this.#marks.clear();
        this.#link?.then ((link) =>
        {
            if (! link && this.#node)
                this.#node.port.postMessage ({ type: "reset" });
        });
    }

    #startAudio (rate)
    {
        this.#stopAudio();
        const ContextClass = this.options.AudioContext;
        let context;

        try
        {
            context = new ContextClass ({ sampleRate: rate, latencyHint: this.options.latencyHint });
        }
        catch (e)
        {
            // A rate that this browser cannot run: the link goes on without sound.
            this.stats.audioError = String (e && e.message || e);
            return;
        }

        this.audioContext = context;
        this.stats.contextRate = context.sampleRate;

        const previous = this.mediaStream;
        const monitor = context.createGain();
        monitor.gain.value = this.#monitor;
        monitor.connect (context.destination);
        const stream = context.createMediaStreamDestination();
        stream.channelCount = 2;
        this.monitorNode = monitor;
        this.mediaStream = stream.stream;
        this.#emit ("mediastream", { stream: this.mediaStream, previous });

        const setup = (async () =>
        {
            const link = await this.#startLink();
            await context.audioWorklet.addModule (this.options.workletUrl ?? defaultUrl ("./bridge-player-worklet.js"));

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
                },
            });

            node.port.onmessage = (e) => this.#onPlayerReport (context, e.data);
            node.connect (monitor);
            node.connect (stream);
            this.#node = node;

            const running = () => context.state === "running";

            if (link)
            {
                // The worker sends the stream to the player directly.
                const channel = new MessageChannel();
                node.port.postMessage ({ type: "link", port: channel.port1 }, [channel.port1]);
                link.sink (channel.port2, context.sampleRate, running());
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
            this.stats.audioError = String (e && e.message || e);
        });
    }

    #stopAudio ()
    {
        const context = this.audioContext;
        this.audioContext = null;
        this.#pending = [];
        this.#marks.clear();
        this.#link?.then ((link) => link?.sink (null));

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
    #expectHeard (message, mark)
    {
        if (! this.#node)
            return;

        if (mark === undefined)
        {
            mark = { id: --this.#ownMarks };   // below 0: never one of the worker's
            this.#toPlayer ({ type: "mark", id: mark.id, back: 0 }, null);
        }
        else if (this.audioContext && this.audioContext.state === "running")
        {
            this.#node.port.postMessage ({ type: "mark", id: mark.id, at: mark.at });
        }

        this.#marks.set (mark.id, message);

        // A mark whose audio never plays (the link ended, the context is suspended) is forgotten.
        if (this.#marks.size > 200)
            this.#marks.delete (this.#marks.keys().next().value);
    }

    #onHeard (context, report)
    {
        const message = this.#marks.get (report.id);

        if (message === undefined)
            return;

        this.#marks.delete (report.id);
        const dueIn = this.#outputTime (context, report.contextTime) - performance.now();
        const deliver = () =>
        {
            if (this.audioContext === context)
                this.#emit ("transportheard", message);
        };

        if (dueIn > 1)
            setTimeout (deliver, dueIn);
        else
            deliver();
    }

    #onPlayerReport (context, report)
    {
        if (context !== this.audioContext || ! report)
            return;

        if (report.type === "heard")
        {
            this.#onHeard (context, report);
            return;
        }

        if (report.type !== "stats")
            return;

        const s = this.stats;
        const ms = (frames) => frames * 1000 / context.sampleRate;
        s.contextRate = context.sampleRate;
        s.contextState = context.state;
        s.bufferedFrames = report.bufferedFrames;
        s.bufferedMs = ms (report.bufferedFrames);
        s.targetMs = ms (report.targetFrames);
        s.jitterMs = ms (report.jitterFrames);
        s.ratio = report.ratio;
        s.playedFrames = report.playedFrames;
        s.underrunFrames = report.underrunFrames;
        s.underruns = report.underruns;
        s.droppedFrames = report.droppedFrames;
        s.skips = report.skips;
        s.lastUnderrun = report.lastStall ? { underrun: report.lastStall.underrun, stallMs: ms (report.lastStall.frames),
                                              targetMs: ms (report.lastStall.targetFrames) } : null;
        s.rms = report.rms;
        s.peak = report.peak;
        s.rmsDb = toDb (report.rms);
        s.peakDb = toDb (report.peak);
        s.outputLatencyMs = this.#browserLatencyMs (context);
        s.probe = report.probe ? { ...report.probe, heardAt: this.#outputTime (context, report.probe.contextTime) } : null;
        this.#emit ("stats", s);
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

        this.#clockRead = stamp && stamp.performanceTime > 0
            ? { context, at: now, latencyMs, contextTime: stamp.contextTime, performanceTime: stamp.performanceTime }
            : { context, at: now, latencyMs, contextTime: context.currentTime, performanceTime: now + latencyMs };
        return this.#clockRead;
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

    #freshStats ()
    {
        return {
            binaryFrames: 0,      // binary messages received on this link
            framesReceived: 0,    // sample frames (one value per channel) received on this link
            samplesReceived: 0,   // single float values received on this link
            statusSent: 0,
            worker: false,        // whether the sockets live in the worker
            contextRate: null,
            contextState: null,
            bufferedFrames: 0,    // the player's queue, averaged over the last report period (~100 ms)
            bufferedMs: 0,
            targetMs: 0,          // the delay the player holds the queue at
            jitterMs: 0,          // the deepest dip of the queue below its average over the last minute
            ratio: 1,             // how fast the player reads the stream (1.001: 0.1 % faster)
            playedFrames: 0,      // frames played from the stream on this link
            underruns: 0,         // times the queue ran dry
            underrunFrames: 0,    // silent frames played because of that
            droppedFrames: 0,     // frames skipped (more than maxLatencyMs piled up at once)
            skips: 0,             // times that happened
            lastUnderrun: null,   // the last underrun once audio came again: { underrun (its number), stallMs
                                  // (how long the stream stopped coming), targetMs (the delay held then) };
                                  // the target after it covers such a stall
            rms: 0,               // level of the audio played over the last report period (~100 ms)
            peak: 0,
            rmsDb: -Infinity,
            peakDb: -Infinity,
            outputLatencyMs: 0,   // what the browser adds after the player (baseLatency + outputLatency)
            probe: null,          // the last report's first frame as played: { value, contextTime, wallMs,
                                  // heardAt (performance.now() when it is heard) }
            nextRetryMs: null,
            audioError: null,
        };
    }
}

//==================================================================================================
// The page's side of the link worker: sockets that look like WebSockets to the code above.
class WorkerLink
{
    constructor (worker, { audio, counts })
    {
        this.worker = worker;
        this.sockets = new Map();
        this.nextId = 1;
        worker.onmessage = (e) =>
        {
            const m = e.data;

            if (! m)
                return;

            if (m.ev === "audio")
                audio (m.samples, m.frames);
            else if (m.ev === "counts")
                counts (m);
            else
                this.sockets.get (m.id)?.deliver (m);
        };
    }

    open (url)
    {
        const socket = new WorkerSocket (this, this.nextId++);
        this.sockets.set (socket.id, socket);
        this.worker.postMessage ({ cmd: "open", id: socket.id, url });
        return socket;
    }

    serve (socket, sampleRate, channels)
    {
        this.worker.postMessage ({ cmd: "serve", id: socket.id, sampleRate, channels });
    }

    sink (port, sampleRate, running)
    {
        this.worker.postMessage ({ cmd: "sink", port: port ?? null, sampleRate, running }, port ? [port] : []);
    }

    running (running)
    {
        this.worker.postMessage ({ cmd: "running", running });
    }

    tap (on)
    {
        this.worker.postMessage ({ cmd: "tap", on });
    }
}

class WorkerSocket
{
    constructor (link, id)
    {
        this.link = link;
        this.id = id;
        this.readyState = 0;
        this.binaryType = "arraybuffer";
        this.onopen = this.onmessage = this.onerror = this.onclose = null;
    }

    send (data)
    {
        if (this.readyState === 1)
            this.link.worker.postMessage ({ cmd: "send", id: this.id, data: String (data) });
    }

    close ()
    {
        if (this.readyState === 3)
            return;

        this.readyState = 3;
        this.link.sockets.delete (this.id);
        this.link.worker.postMessage ({ cmd: "close", id: this.id });
    }

    deliver (m)
    {
        switch (m.ev)
        {
            case "open":
                this.readyState = 1;
                this.onopen?.({});
                break;
            case "text":
                this.onmessage?.({ data: m.data, mark: m.mark });
                break;
            case "error":
                this.onerror?.({});
                break;
            case "close":
                this.readyState = 3;
                this.link.sockets.delete (this.id);
                this.onclose?.({ code: m.code });
                break;
            default:
                break;
        }
    }
}

// In Firefox the first read of outputLatency on a new AudioContext (getOutputTimestamp() reads it too) now
// and then hangs the page for good: its main thread waits in the audio code while the audio graph's thread
// waits for a lock (seen with PulseAudio, about once in ten new AudioContexts). It is never read there.
const outputLatencyMayHang = typeof navigator === "object" && /\bFirefox\//.test (navigator.userAgent || "");

// A path of its own for every attempt. Firefox holds a new WebSocket back when one to the same address, port
// and path failed before: 200-400 ms after the first failure, half as long again after each one, up to a
// minute, and one held socket holds up every other to that address. A page that searched a while would
// then take up to a minute to find a DAW that starts. The bridge does not look at the path.
function attemptPath ()
{
    return "/link-" + Math.floor (Math.random() * 0x100000000).toString (36);
}

function clampGain (value)
{
    const v = Number (value);
    return Number.isFinite (v) ? Math.min (1, Math.max (0, v)) : 0;
}

export function toDb (linear)
{
    return linear > 0 ? 20 * Math.log10 (linear) : -Infinity;
}

function parseMessage (text)
{
    try
    {
        const value = JSON.parse (text);
        return value && typeof value === "object" && ! Array.isArray (value) ? value : null;
    }
    catch (e)
    {
        return null;
    }
}
