// Quillory Voreziv bridge client.
//
// A self-contained ES module that a page of the web app can import as it is. It finds the plug-in's
// bridge on 127.0.0.1 (ports 47231..47235, tried in order), keeps the link up, turns the bridge's
// messages into events, plays the streamed audio through an AudioWorklet and sends the page's status.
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
//   transport  transport message              position, tempo and time signature
//   format     { sampleRate }                 the host's sample rate changed
//   taken      {}                             another page took the session over
//   audio      { samples: Float32Array, frames }   one binary frame, interleaved stereo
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

function defaultWorkletUrl ()
{
    return new URL ("./bridge-player-worklet.js", import.meta.url).href;
}

export class QuilloryBridge extends EventTarget
{
    constructor (options = {})
    {
        super();
        this.options = {
            address: "127.0.0.1",
            ports: BRIDGE_PORTS,
            // How long one port may take from opening the socket to the hello message. The bridge may be
            // busy with another newcomer's handshake for up to about two seconds.
            portTimeoutMs: 3500,
            reconnect: true,
            backoffMinMs: 500,
            backoffMaxMs: 8000,
            audio: true,
            // Playback buffer: playback starts once this much audio is queued, and whatever lies
            // beyond maxLatencyMs (clock drift between the DAW and the sound card) is skipped.
            startLatencyMs: 120,
            maxLatencyMs: 600,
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
        this.stats = this.#freshStats();

        this.#ws = null;
        this.#generation = 0;
        this.#retryTimer = null;
        this.#backoffMs = this.options.backoffMinMs;
        this.#wantTakeover = false;
        this.#node = null;
        this.#pending = [];
    }

    #ws;
    #generation;
    #retryTimer;
    #backoffMs;
    #wantTakeover;
    #node;
    #pending;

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

    //==============================================================================================
    async #search ()
    {
        const generation = ++this.#generation;
        this.#setState (LinkState.searching);

        for (const port of this.options.ports)
        {
            const outcome = await this.#tryPort (port, generation);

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
    #tryPort (port, generation)
    {
        return new Promise ((resolve) =>
        {
            const path = this.#wantTakeover ? "/?takeover=1" : "/";
            let ws;

            try
            {
                ws = new this.options.WebSocket (`ws://${this.options.address}:${port}${path}`);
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
                    // The bridge closes this socket itself right after the greeting.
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
                this.#onHello (message);
                settle ("served");
            };
        });
    }

    #onHello (message)
    {
        this.hello = message;
        this.channels = message.channels === 1 ? 1 : 2;
        this.stats = this.#freshStats();
        this.#setSampleRate (Number (message.sampleRate));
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
                this.#stopAudio();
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
        this.#stopAudio();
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
        this.#emit ("audio", { samples, frames });

        if (! this.options.audio)
            return;

        if (this.#node)
        {
            // A suspended context (no user gesture yet) plays nothing; queueing for it would only
            // pile up memory, so its audio is passed over until it runs.
            if (this.audioContext && this.audioContext.state === "running")
                this.#node.port.postMessage ({ type: "audio", samples }, [samples.buffer]);
        }
        else
        {
            // The worklet is still loading: keep the newest audio for it.
            this.#pending.push (samples);

            if (this.#pending.length > 256)
                this.#pending.shift();
        }
    }

    #setSampleRate (rate)
    {
        if (! Number.isFinite (rate) || rate < 3000 || rate > 768000)
            return;

        const changed = rate !== this.sampleRate;
        this.sampleRate = rate;

        if (! this.options.audio || ! this.options.AudioContext)
            return;

        // Audio that arrives from here on is at the new rate; anything queued for the old context goes.
        if (changed || ! this.audioContext)
        {
            this.#pending = [];
            this.#startAudio (rate);
        }
    }

    #startAudio (rate)
    {
        this.#stopAudio();
        const ContextClass = this.options.AudioContext;
        let context;

        try
        {
            context = new ContextClass ({ sampleRate: rate, latencyHint: "playback" });
        }
        catch (e)
        {
            // A rate that this browser cannot run: the link goes on without sound.
            this.stats.audioError = String (e && e.message || e);
            return;
        }

        this.audioContext = context;
        this.stats.contextRate = context.sampleRate;

        const setup = (async () =>
        {
            await context.audioWorklet.addModule (this.options.workletUrl ?? defaultWorkletUrl());

            if (this.audioContext !== context)
                return;

            const node = new AudioWorkletNode (context, "quillory-bridge-player", {
                numberOfInputs: 0,
                numberOfOutputs: 1,
                outputChannelCount: [2],
                processorOptions: {
                    channels: this.channels,
                    startFrames: Math.round (rate * this.options.startLatencyMs / 1000),
                    maxFrames: Math.round (rate * this.options.maxLatencyMs / 1000),
                    capacityFrames: Math.round (rate * 4),
                },
            });

            node.port.onmessage = (e) => this.#onPlayerReport (context, e.data);
            node.connect (context.destination);
            this.#node = node;

            // Of what arrived while the worklet was loading, only the newest start latency's worth is
            // played; the rest would only add delay.
            let keep = Math.round (rate * this.options.startLatencyMs / 1000) * this.channels;
            const newest = [];

            for (let i = this.#pending.length - 1; i >= 0 && keep > 0; --i)
            {
                newest.unshift (this.#pending[i]);
                keep -= this.#pending[i].length;
            }

            for (const samples of newest)
                node.port.postMessage ({ type: "audio", samples }, [samples.buffer]);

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

        if (this.#node)
        {
            this.#node.port.onmessage = null;
            this.#node.disconnect();
            this.#node = null;
        }

        if (context)
            context.close().catch (() => {});
    }

    #onPlayerReport (context, report)
    {
        if (context !== this.audioContext || ! report || report.type !== "stats")
            return;

        const s = this.stats;
        s.contextRate = context.sampleRate;
        s.contextState = context.state;
        s.bufferedFrames = report.bufferedFrames;
        s.bufferedMs = report.bufferedFrames * 1000 / context.sampleRate;
        s.playedFrames = report.playedFrames;
        s.underrunFrames = report.underrunFrames;
        s.underruns = report.underruns;
        s.droppedFrames = report.droppedFrames;
        s.rms = report.rms;
        s.peak = report.peak;
        s.rmsDb = toDb (report.rms);
        s.peakDb = toDb (report.peak);
        this.#emit ("stats", s);
    }

    #freshStats ()
    {
        return {
            binaryFrames: 0,      // binary messages received on this link
            framesReceived: 0,    // sample frames (one value per channel) received on this link
            samplesReceived: 0,   // single float values received on this link
            statusSent: 0,
            contextRate: null,
            contextState: null,
            bufferedFrames: 0,
            bufferedMs: 0,
            playedFrames: 0,      // frames played from the stream by the current AudioContext
            underruns: 0,         // times the buffer ran dry
            underrunFrames: 0,    // silent frames played because of that
            droppedFrames: 0,     // frames skipped (buffer overflow or beyond maxLatencyMs)
            rms: 0,               // level of the audio played over the last report period (~100 ms)
            peak: 0,
            rmsDb: -Infinity,
            peakDb: -Infinity,
            nextRetryMs: null,
            audioError: null,
        };
    }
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
