// Types of the Quillory Voreziv bridge client.

/** The bridge's ports on 127.0.0.1, tried in this order. */
export declare const BRIDGE_PORTS: readonly number[];

export declare const LinkState: Readonly<{
    idle: "idle";
    searching: "searching";
    asking: "asking";
    blocked: "blocked";
    connected: "connected";
    busy: "busy";
    taken: "taken";
    refused: "refused";
    noBridge: "noBridge";
    lost: "lost";
}>;

/**
 * The link's state: "idle", "searching", "asking" (the browser asks the user for local network access),
 * "blocked" (the browser refuses it), "connected", "busy", "taken", "refused" (the bridge does not accept
 * this page's origin), "noBridge" or "lost".
 */
export type LinkState = (typeof LinkState)[keyof typeof LinkState];

/** 20·log10 of a linear level; -Infinity for 0. */
export declare function toDb (linear: number): number;

/**
 * The description a RECEIVING side sets as its own (its answer, or its offer when it calls) made to ask
 * for music: each Opus fmtp declares stereo=1, sprop-stereo=1, maxaveragebitrate (`bitrate`, default
 * 256000), usedtx=0 and useinbandfec=1, its other parameters kept; an Opus rtpmap without fmtp gets one.
 * Every other line, codec and line end stays; a description without Opus comes back unchanged. Throws a
 * TypeError for anything but a string, a RangeError for a bit rate outside 6000..510000.
 */
export declare function musicSdp (sdp: string, options?: { bitrate?: number }): string;

export interface ShareOptions {
    /** The Opus bit rate asked for, bits a second (default 256000; 6000 to 510000). */
    bitrate?: number;
}

export interface WhipOptions extends ShareOptions {
    /** Sent as `Authorization: Bearer <token>` with the POST and the DELETE. */
    token?: string;
    /** How long gathering, the POST and the server's answer may take together (default 15000). */
    timeoutMs?: number;
    /** ICE servers for the connection (default none: the server's candidates are enough on a LAN). */
    iceServers?: RTCIceServer[];
}

/** A session published with publishWhip. */
export interface WhipSession {
    readonly peer: RTCPeerConnection;
    readonly sender: RTCRtpSender;
    /** The session's resource on the server (the Location of the 201, made absolute); null where none was named. */
    readonly resource: string | null;
    /** Closes the connection and DELETEs the resource; never rejects, and does nothing more a second time. */
    stop (): Promise<void>;
}

/** How publishWhip failed: the message says what happened; `status` is the server's HTTP status, where it answered. */
export interface WhipError extends Error {
    status?: number;
}

export interface QuilloryBridgeOptions {
    /** The bridge's address (default "127.0.0.1"). */
    address?: string;
    /** The ports tried in order (default BRIDGE_PORTS). */
    ports?: readonly number[];
    /** How long one port may take from opening its socket to the hello (default 6000). */
    portTimeoutMs?: number;
    /** Search again after a pause when no bridge answers or the link drops (default true). */
    reconnect?: boolean;
    /** The pause before the next search: doubles from backoffMinMs up to backoffMaxMs (500, 8000). */
    backoffMinMs?: number;
    backoffMaxMs?: number;
    /** Play the stream and offer it as `mediaStream` (default true). */
    audio?: boolean;
    /** The player's delay: where it starts, and the range it adapts in (20, 10, 600). */
    startLatencyMs?: number;
    minLatencyMs?: number;
    maxLatencyMs?: number;
    /** The AudioContext's latencyHint (default "interactive"). */
    latencyHint?: AudioContextLatencyCategory | number;
    /** The level of this computer's own output, 0 to 1 (default 0: `mediaStream` only). */
    monitor?: number;
    /** The sockets in a dedicated worker (default true); false keeps them on the page's main thread. */
    worker?: boolean | "auto";
    /** Where to load the link worker (a module worker) from, when not beside the module. */
    workerUrl?: string | URL | null;
    /** Where to load the player worklet from, when not beside the module. */
    workletUrl?: string | URL | null;
    /** false: never read the browser's local network permission (default true). */
    permissions?: boolean;
    /** A WebSocket class to use instead of the browser's (sockets then stay on the main thread). */
    WebSocket?: typeof WebSocket;
    /** An AudioContext class to use instead of the browser's. */
    AudioContext?: typeof AudioContext;
}

/** The track an instance is on, as the host names it; `colour` "#rrggbb", null where the host gave none. */
export interface Track {
    name: string;
    colour: string | null;
}

/** One instance of the plug-in, as QuilloryBridge.list() finds it. */
export interface Instance {
    port: number;
    host: string;
    /** null where the host gave no track. */
    track: Track | null;
    /** It serves a page now. */
    busy: boolean;
    sampleRate: number | null;
}

/** The bridge's greeting; `busy` is true when it serves another page. */
export interface HelloMessage {
    type: "hello";
    app: "quillory-session";
    version: number;
    sampleRate: number;
    channels: 1 | 2;
    host: string;
    busy?: boolean;
    /** The track the instance is on, where the host named it (the colour left out where it gave none). */
    track?: { name: string; colour?: string };
}

/** The DAW's position, tempo and time signature. */
export interface TransportMessage {
    type: "transport";
    /**
     * The frame of this link's audio stream that the position belongs to (0: the first frame after the
     * hello); absent from a bridge that does not say.
     */
    frame?: number;
    playing: boolean;
    bpm: number;
    ppq: number;
    bar: number;
    beat: number;
    num: number;
    den: number;
}

/** A transport message as its audio is heard. */
export interface HeardTransportMessage extends TransportMessage {
    /** When the message's frame reaches the output, on the clock of performance.now(). */
    heardAt: number;
}

/** The host's sample rate changed: audio from here on is at this rate. */
export interface FormatMessage {
    type: "format";
    sampleRate: number;
}

/** Where the DAW's play head stands at a stream frame or a heard time, moved on at the tempo while playing. */
export interface Position {
    playing: boolean;
    bpm: number;
    num: number;
    den: number;
    ppq: number;
    bar: number;
    beat: number;
    /** The stream's frame, where the bridge names frames; null otherwise. */
    frame: number | null;
}

/** Any other text message of the bridge, for forward compatibility. */
export interface BridgeMessage {
    type: string;
    [field: string]: unknown;
}

export interface StateDetail {
    state: LinkState;
    previous: LinkState;
    port: number | null;
}

export interface AudioDetail {
    /** Interleaved samples, one or two channels (a copy of its own). */
    samples: Float32Array;
    frames: number;
}

export interface MediaStreamDetail {
    stream: MediaStream;
    previous: MediaStream | null;
}

/**
 * The client's figures: one object kept up to date (the `stats` event's detail is that object), and so are
 * its `worstStall` and `probe`; `lastUnderrun` is a new object at each underrun. Copy what you keep.
 */
export interface BridgeStats {
    /** Binary messages, sample frames and single values received on this link. */
    binaryFrames: number;
    framesReceived: number;
    samplesReceived: number;
    statusSent: number;
    /** Whether the sockets live in the worker. */
    worker: boolean;
    contextRate: number | null;
    contextState: AudioContextState | null;
    /** The player's queue, averaged over the last report period (~100 ms). */
    bufferedFrames: number;
    bufferedMs: number;
    /** The delay the player holds the queue at. */
    targetMs: number;
    /** The deepest dip of the queue below its average over the last minute. */
    jitterMs: number;
    /** How fast the player reads the stream (1.001: 0.1 % faster). */
    ratio: number;
    /**
     * How the stream reaches the player: "shared", through a ring in shared memory (a page that is
     * cross-origin isolated, with the link worker); "messages", one message per block. null until the
     * player first reports.
     */
    path: "shared" | "messages" | null;
    /** Frames played from the stream on this link. */
    playedFrames: number;
    /** Times the queue ran dry, and the silent frames played because of that. */
    underruns: number;
    underrunFrames: number;
    /** Frames skipped because more than maxLatencyMs piled up at once, and how often. */
    droppedFrames: number;
    skips: number;
    /**
     * The last underrun once audio came again: how long the stream stopped coming, the delay held then
     * (targetMs) and the queue's average just before it (queuedMs: below the target while the player
     * still fills up to a target that rose), and the worst stall the player remembered before it.
     */
    lastUnderrun: { underrun: number; stallMs: number; targetMs: number; queuedMs: number; worstBeforeMs: number } | null;
    /**
     * What the target is made of: the worst stall the player remembers (the worst of each minute, kept for
     * half an hour: a stall no longer than it passes without an underrun), and how long ago it was met.
     */
    worstStall: { stallMs: number; secondsAgo: number } | null;
    /** The level played over the last report period, linear and in dBFS. */
    rms: number;
    peak: number;
    rmsDb: number;
    peakDb: number;
    /** What the browser adds after the player. */
    outputLatencyMs: number;
    /** The last report's first frame as played. */
    probe: { value: number; contextTime: number; wallMs: number; heardAt: number } | null;
    /** The pause before the next search, while one is planned. */
    nextRetryMs: number | null;
    /** Why there is no sound, when the AudioContext or the worklet could not start. */
    audioError: string | null;
    /** Sockets the search opened since the client was made. */
    socketsOpened: number;
    /** The browser's local network permission; null where the browser has none to read. */
    permission: PermissionState | null;
}

/** Every event of the client, each a CustomEvent with its own `detail`. */
export interface QuilloryBridgeEventMap {
    state: CustomEvent<StateDetail>;
    hello: CustomEvent<HelloMessage>;
    busy: CustomEvent<HelloMessage>;
    transport: CustomEvent<TransportMessage>;
    transportheard: CustomEvent<HeardTransportMessage>;
    format: CustomEvent<FormatMessage>;
    track: CustomEvent<Track | null>;
    taken: CustomEvent<Record<string, never>>;
    audio: CustomEvent<AudioDetail>;
    mediastream: CustomEvent<MediaStreamDetail>;
    stats: CustomEvent<BridgeStats>;
    message: CustomEvent<BridgeMessage>;
}

export declare class QuilloryBridge extends EventTarget {
    constructor (options?: QuilloryBridgeOptions);

    readonly options: Required<QuilloryBridgeOptions>;
    readonly state: LinkState;
    readonly port: number | null;
    readonly hello: HelloMessage | null;
    readonly transport: TransportMessage | null;
    readonly format: FormatMessage | null;
    /** The served instance's track (null where the host gave none). */
    readonly track: Track | null;
    /** The track name connect ({ track }) asked for, or null. */
    readonly wantedTrack: string | null;
    readonly sampleRate: number | null;
    readonly channels: 1 | 2;
    readonly status: { sharing: boolean; song: string } | null;
    readonly stats: BridgeStats;
    readonly audioContext: AudioContext | null;
    /** The DAW's audio (stereo, at the DAW's rate); a new one after a rate change. */
    readonly mediaStream: MediaStream | null;
    readonly monitorNode: GainNode | null;
    /** The level of this computer's own output, 0 to 1. */
    monitor: number;

    /**
     * Starts looking for the bridge; with takeover, the page it serves now is replaced; with track, the
     * instance on the track of that name is preferred, after every reconnect too (null: no preference;
     * left out: the one asked for before).
     */
    connect (options?: { takeover?: boolean; track?: string | null }): void;
    /** The plug-in's instances on this computer, asked without taking a session (within about a second). */
    static list (options?: { address?: string; ports?: readonly number[]; timeoutMs?: number;
                             WebSocket?: typeof WebSocket }): Promise<Instance[]>;
    takeOver (): void;
    /** Closes the link and stops reconnecting; audio stops too. */
    disconnect (): void;
    /** The page's status, sent when it changes and after every new connection. */
    setStatus (status?: { sharing?: boolean; song?: string }): void;
    /** Resumes a suspended AudioContext: call it from a click. */
    resumeAudio (): Promise<void>;
    /** The DAW's position at a frame of the stream (null before a transport message that names its frame). */
    positionAtFrame (frame: number): Position | null;
    /** The DAW's position in what is heard at a performance.now() time (default: now). */
    positionAtTime (time?: number): Position | null;
    /**
     * Adds the DAW's audio to a peer connection for music (Opus first, maxBitrate, contentHint "music") and
     * follows each new `mediaStream` with replaceTrack, until the peer is closed or the app gives the
     * sender another track. Callable before the first stream. The far side applies musicSdp to its own
     * description.
     */
    shareTo (peer: RTCPeerConnection, options?: ShareOptions): RTCRtpSender;
    /** Publishes the DAW's audio to a WHIP server (RFC 9725); rejects with a WhipError, leaving nothing open. */
    publishWhip (url: string | URL, options?: WhipOptions): Promise<WhipSession>;

    addEventListener<K extends keyof QuilloryBridgeEventMap> (
        type: K,
        listener: (this: QuilloryBridge, event: QuilloryBridgeEventMap[K]) => unknown,
        options?: boolean | AddEventListenerOptions): void;
    addEventListener (type: string, listener: EventListenerOrEventListenerObject | null,
                      options?: boolean | AddEventListenerOptions): void;
    removeEventListener<K extends keyof QuilloryBridgeEventMap> (
        type: K,
        listener: (this: QuilloryBridge, event: QuilloryBridgeEventMap[K]) => unknown,
        options?: boolean | EventListenerOptions): void;
    removeEventListener (type: string, listener: EventListenerOrEventListenerObject | null,
                         options?: boolean | EventListenerOptions): void;
}
