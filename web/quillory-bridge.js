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
//   import { QuilloryBridge } from "quillory-voreziv-bridge";
//   const bridge = new QuilloryBridge ();
//   bridge.addEventListener ("transport", (e) => console.log (e.detail.bar, e.detail.beat));
//   bridge.connect ();
//   bridge.setStatus ({ sharing: true, song: "Summer Rain" });
//
// The DAW's audio to a co-writer at music quality (stereo, full band, 256 kbit/s Opus): the sending side
// calls bridge.shareTo (peer) (or bridge.publishWhip (url) for a WHIP server), the receiving side sets
// musicSdp (answer.sdp) as its own description (bridge-share.js).
//
// Events (all CustomEvent, payload in `detail`):
//   state      { state, previous, port }      link state changed (see LinkState in bridge-link.js)
//   hello      hello message                  a bridge greeted us and serves this page
//   busy       hello message (busy: true)     a bridge answered but serves another page
//   transport  transport message              position, tempo and time signature, as it arrives
//   transportheard transport message, heardAt   the same message when its audio is heard (heardAt: when
//                                             exactly, as performance.now())
//   format     { sampleRate }                 the host's sample rate changed
//   track      { name, colour } or null       the served instance's track was renamed or recoloured
//   taken      {}                             another page took the session over
//   audio      { samples: Float32Array, frames }   one binary frame, interleaved stereo (handed over
//                                             only while the page listens for this event)
//   mediastream { stream, previous }          a new `mediaStream` (the first one, and after a rate change)
//   stats      the `stats` object             about ten times a second while audio plays
//   message    any other text message         for forward compatibility

import { BRIDGE_PORTS, BridgeLink, LinkState } from "./bridge-link.js";
import { BridgeAudio, toDb } from "./bridge-audio.js";
import { pageAfter, parseMessage, streamFrame, toSamples, validRate } from "./bridge-messages.js";
import { RecentPositions, positionAfter } from "./bridge-position.js";
import { startWorkerLink } from "./bridge-worker-link.js";
import { listInstances, trackOf } from "./bridge-instances.js";
import { musicSdp, publishWhip, shareTo } from "./bridge-share.js";

export { BRIDGE_PORTS, LinkState, toDb, musicSdp };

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
            // Where the worker and the worklet are loaded from when not beside this module (an app that
            // serves them itself, a bundler that does not follow `new URL (..., import.meta.url)`).
            workerUrl: null,
            workletUrl: null,
            WebSocket: globalThis.WebSocket,
            AudioContext: globalThis.AudioContext,
            ...options,
        };

        this.transport = null;
        this.track = null;             // the served instance's track: { name, colour } or null
        this.format = null;
        this.sampleRate = null;
        this.channels = 2;
        this.status = null;            // last status set by the page: { sharing, song }
        this.stats = this.#freshStats();

        this.#link = new BridgeLink (this.options, {
            sockets: () => this.#startSockets(),
            state: (state, previous) => this.#emit ("state", { state, previous, port: this.port }),
            serving: (hello, sockets, ws) => this.#onServing (hello, sockets, ws),
            served: (hello) => this.#onServed (hello),
            busy: (hello) => this.#emit ("busy", hello),
            message: (event) => this.#onServedMessage (event),
            lost: () => this.#audio.reset(),
            retry: (delayMs) => { this.stats.nextRetryMs = delayMs; },
            opened: () => { this.stats.socketsOpened++; },
            gate: (state) => { this.stats.permission = state; },
            after: (ms, fn) => this.#after (ms, fn),
        });

        this.#audio = new BridgeAudio (this.options, {
            sockets: () => this.#startSockets(),
            stats: () => this.stats,
            counts: () => this.#worker?.readCounts (this.stats),
            emit: (type, detail) => this.#emit (type, detail),
            heard: (message, heardAt) => this.#onHeard (message, heardAt),
            after: (ms, fn) => this.#after (ms, fn),
        });
    }

    #link;
    #audio;
    #placed = new RecentPositions();   // the last transport messages that name their frame, by frame
    #heard = new RecentPositions();    // the last transport messages heard, by when (performance.now())
    #sockets;          // a promise of the WorkerLink, or of null where the sockets live on this thread
    #worker = null;    // the WorkerLink once it runs
    #audioListeners = 0;

    /** The link's state: one of LinkState. */
    get state () { return this.#link.state; }

    /** The port of the bridge that serves (or last answered) this page. */
    get port () { return this.#link.port; }

    /** The hello of the bridge that serves (or last answered) this page. */
    get hello () { return this.#link.hello; }

    /** The AudioContext that plays the stream, at its rate (null before the first hello). */
    get audioContext () { return this.#audio.audioContext; }

    /** The DAW's audio as a MediaStream (stereo, at the DAW's rate). */
    get mediaStream () { return this.#audio.mediaStream; }

    /** The gain in front of this computer's output, for meters. */
    get monitorNode () { return this.#audio.monitorNode; }

    //==============================================================================================
    /**
     * Starts looking for the bridge. With { takeover: true } a page that is served now is replaced. With
     * { track: "Lead Vocal" } the instance on the track of that name is preferred, now and after every
     * reconnect, wherever its port is then (the first free one where none has that name); track: null
     * drops the preference, and leaving it out keeps it.
     */
    connect ({ takeover = false, track } = {})
    {
        if (track !== undefined)
            this.#link.wantedTrack = track === null ? null : String (track);

        this.#link.connect (takeover);
    }

    /**
     * The plug-in's instances on this computer, asked without taking a session: resolves within about a
     * second with [{ port, host, track, busy, sampleRate }] (`track` { name, colour } or null).
     */
    static list ({ address = "127.0.0.1", ports = BRIDGE_PORTS, timeoutMs = 1000, WebSocket = globalThis.WebSocket } = {})
    {
        return listInstances ({ address, ports, timeoutMs, WebSocket });
    }

    /** The track name this client prefers (connect ({ track })), or null. */
    get wantedTrack () { return this.#link.wantedTrack; }

    /** Connects and asks the bridge to drop the page that it serves now. */
    takeOver ()
    {
        this.connect ({ takeover: true });
    }

    /** Closes the link and stops reconnecting. Audio stops too. */
    disconnect ()
    {
        this.#link.disconnect();
        this.#audio.stop();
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
    resumeAudio ()
    {
        return this.#audio.resume();
    }

    /** The level of this computer's own output, 0 (silent; the default) to 1. */
    get monitor ()
    {
        return this.#audio.monitor;
    }

    set monitor (gain)
    {
        this.#audio.monitor = gain;
    }

    /**
     * The DAW's position at a frame of this link's stream (the numbering of transport messages' `frame`):
     * from the last transport message at or before it, moved on at its tempo while playing. Null before
     * such a message, and from a bridge whose messages name no frame.
     */
    positionAtFrame (frame)
    {
        const placed = this.#placed.latestAtOrBefore (frame);

        if (! placed || ! this.sampleRate)
            return null;

        return { ...positionAfter (placed.message, (frame - placed.key) / this.sampleRate), frame };
    }

    /**
     * The DAW's position in what is heard at `time` (performance.now(); the default is now): from the
     * last transport message heard by then, moved on at its tempo while playing. `frame` is the stream's
     * frame heard then, where the messages name theirs. Null before the first message is heard.
     */
    positionAtTime (time = performance.now())
    {
        const heard = this.#heard.latestAtOrBefore (time);

        if (! heard)
            return null;

        const seconds = (time - heard.key) / 1000;
        const message = heard.message;
        const frame = message.frame !== null && this.sampleRate
                    ? message.frame + Math.round (seconds * this.sampleRate) : null;
        return { ...positionAfter (message, seconds), frame };
    }

    /**
     * Adds the DAW's audio to an RTCPeerConnection for music and returns its RTCRtpSender: Opus preferred,
     * the encoding's maxBitrate at `bitrate` (default 256000), the track's contentHint "music". Each new
     * `mediaStream` (a new rate) replaces the track on the same sender, without a new negotiation, until
     * the peer is closed or the app gives the sender another track. Callable before the first stream: the
     * track comes with it. The far side declares stereo with musicSdp on its own description.
     */
    shareTo (peer, { bitrate } = {})
    {
        return shareTo (this, peer, { bitrate }).sender;
    }

    /**
     * Publishes the DAW's audio to a WHIP server (RFC 9725), as shareTo does to a peer: resolves to
     * { peer, sender, resource, stop () } once the server's answer is applied; rejects with an Error that
     * says what went wrong (no answer within `timeoutMs`, default 15000; the HTTP status and the server's
     * text; an answer that is not SDP), leaving nothing open.
     */
    publishWhip (url, { token, bitrate, timeoutMs, iceServers } = {})
    {
        return publishWhip (this, url, { token, bitrate, timeoutMs, iceServers });
    }

    addEventListener (type, listener, options)
    {
        super.addEventListener (type, listener, options);

        if (type === "audio" && listener && ++this.#audioListeners === 1)
            this.#sockets?.then ((sockets) => sockets?.tap (true));
    }

    removeEventListener (type, listener, options)
    {
        super.removeEventListener (type, listener, options);

        if (type === "audio" && listener && this.#audioListeners > 0 && --this.#audioListeners === 0)
            this.#sockets?.then ((sockets) => sockets?.tap (false));
    }

    //==============================================================================================
    // The worker that holds the sockets, started once; resolves with null where none can run.
    #startSockets ()
    {
        if (this.#sockets !== undefined)
            return this.#sockets;

        const usable = this.options.worker !== false
                    && typeof globalThis.Worker === "function"
                    && this.options.WebSocket === globalThis.WebSocket;

        this.#sockets = ! usable ? Promise.resolve (null) : startWorkerLink (this.options.workerUrl, {
            audio: (samples, frames) => this.#emit ("audio", { samples, frames }),
            counts: (c) => this.#onCounts (c),
        });

        this.#sockets.then ((sockets) =>
        {
            this.stats.worker = !! sockets;
            this.#worker = sockets;

            if (sockets && this.#audioListeners > 0)
                sockets.tap (true);
        });

        return this.#sockets;
    }

    // The client's own waits run on the link worker's timers where it runs, which the browser does not
    // throttle while the page is hidden; on this thread's where it does not (worker: false, or before it runs).
    #after (ms, fn)
    {
        return this.#worker ? this.#worker.after (ms, fn) : pageAfter (ms, fn);
    }

    #onServing (hello, sockets, ws)
    {
        this.track = trackOf (hello.track);
        this.channels = hello.channels === 1 ? 1 : 2;
        sockets?.serve (ws, Number (hello.sampleRate), this.channels);
        const { worker, socketsOpened, permission } = this.stats;
        this.stats = { ...this.#freshStats(), worker, socketsOpened, permission };
        this.#placed.clear();
        this.#heard.clear();
        this.#setSampleRate (Number (hello.sampleRate));
        this.#audio.reset();
    }

    #onHeard (message, heardAt)
    {
        this.#heard.add (heardAt, message);
        this.#emit ("transportheard", { ...message, heardAt });
    }

    #onServed (hello)
    {
        this.#emit ("hello", hello);

        if (this.status)
            this.#sendStatus();
    }

    #onServedMessage (event)
    {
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

                if (streamFrame (message) !== null)
                    this.#placed.add (message.frame, message);

                this.#audio.expectHeard (message, event.mark);
                this.#emit ("transport", message);
                break;

            case "track":
                this.track = trackOf (message);
                this.#emit ("track", this.track);
                break;

            case "format":
                this.format = message;
                this.#setSampleRate (Number (message.sampleRate), { midLink: true });
                this.#emit ("format", message);
                break;

            case "taken":
                // The bridge closes the socket next; no reconnect: the other page has the session now.
                this.#link.taken();
                this.#emit ("taken", {});
                this.#audio.reset();
                break;

            default:
                this.#emit ("message", message);
                break;
        }
    }

    #sendStatus ()
    {
        if (! this.status)
            return false;

        const sent = this.#link.send (JSON.stringify ({ type: "status", sharing: this.status.sharing, song: this.status.song }));

        if (sent)
            this.stats.statusSent++;

        return sent;
    }

    #emit (type, detail)
    {
        this.dispatchEvent (new CustomEvent (type, { detail }));
    }

    // Binary frames that reach this thread: only where the sockets live here (no worker).
    #onAudio (data)
    {
        const samples = toSamples (data, this.channels);

        if (samples === null)
            return;

        const frames = samples.length / this.channels;
        this.stats.binaryFrames++;
        this.stats.framesReceived += frames;
        this.stats.samplesReceived += samples.length;

        if (this.#audioListeners > 0)
            this.#emit ("audio", { samples: samples.slice(), frames });

        this.#audio.play (samples);
    }

    #onCounts (c)
    {
        this.stats.binaryFrames = c.binaryFrames;
        this.stats.framesReceived = c.framesReceived;
        this.stats.samplesReceived = c.samplesReceived;
    }

    #setSampleRate (rate, { midLink = false } = {})
    {
        if (! validRate (rate))
            return;

        this.sampleRate = rate;
        this.#audio.channels = this.channels;
        this.#audio.setSampleRate (rate, { midLink });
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
            path: null,           // how the stream reaches the player: "shared" (a ring in shared memory, on a
                                  // page that is cross-origin isolated) or "messages"; null until it reports
            playedFrames: 0,      // frames played from the stream on this link
            underruns: 0,         // times the queue ran dry
            underrunFrames: 0,    // silent frames played because of that
            droppedFrames: 0,     // frames skipped (more than maxLatencyMs piled up at once)
            skips: 0,             // times that happened
            lastUnderrun: null,   // the last underrun once audio came again: { underrun (its number), stallMs
                                  // (how long the stream stopped coming), targetMs (the delay held then),
                                  // queuedMs (the queue's average just before it) };
                                  // the target after it covers such a stall; worstBeforeMs: the worst stall
                                  // the player remembered before it
            worstStall: null,     // what the target is made of: the worst stall the player remembers (it keeps
                                  // the worst of each minute for half an hour), { stallMs, secondsAgo }
            rms: 0,               // level of the audio played over the last report period (~100 ms)
            peak: 0,
            rmsDb: -Infinity,
            peakDb: -Infinity,
            outputLatencyMs: 0,   // what the browser adds after the player (baseLatency + outputLatency)
            probe: null,          // the last report's first frame as played: { value, contextTime, wallMs,
                                  // heardAt (performance.now() when it is heard) }
            nextRetryMs: null,
            audioError: null,
            socketsOpened: 0,     // sockets the search opened since the client was made
            permission: null,     // the browser's local network permission: "granted", "prompt", "denied";
                                  // null where the browser has none to read (nor a gate that covers sockets)
        };
    }
}
