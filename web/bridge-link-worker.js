// The bridge client's link worker: holds the WebSockets to the plug-in off the page's main thread.
//
// The page (quillory-bridge.js) drives it with commands and gets the sockets' events back; the audio of
// the served socket goes from here straight to the player worklet through a MessagePort (buffers
// transferred, not copied), so a page whose main thread is busy does not hold the sound up. On a page
// that is cross-origin isolated it goes through a ring in shared memory instead (bridge-ring.js), once
// the player says it reads it: no message per block, so nothing for the worklet's scope to collect.
//
// Commands (page -> worker):
//   { cmd: "open", id, url }                 open a socket; its events come back with this id
//   { cmd: "send", id, data }                send a text message
//   { cmd: "close", id }                     close it; no events follow
//   { cmd: "serve", id, sampleRate, channels }   this socket is the served one: its audio goes to the player
//   { cmd: "sink", port, sampleRate, running, ring }   the player's port, the rate it plays at (port null:
//                                            none), and the ring shared with it (a SharedArrayBuffer) or null
//   { cmd: "running", running }              whether the player's AudioContext runs
//   { cmd: "tap", on }                       also hand the audio to the page (for the page's own use)
//   { cmd: "timer", id, ms }                 post id after ms: the page's own waits run on
//                                            this thread's timers, which a browser does not throttle in a
//                                            hidden tab as it does the page's
//   { cmd: "untimer", id }                   that timer is no longer wanted
//   { cmd: "counts", buffer }                shared memory for the served stream's counts (bridge-ring.js,
//                                            makeCounts): written as each block comes; the counts event is
//                                            then posted only while no player runs (the page reads them
//                                            with the player's reports)
// Events (worker -> page):
//   { ev: "ready" }                          the worker runs
//   { ev: "open" | "error", id }
//   { ev: "text", id, data, mark }           a text message; for a transport message of the served socket,
//                                            `mark` is { id, at }: where its audio starts, counted in frames
//                                            from the player's first, for the player to report when that
//                                            audio plays
//   { ev: "close", id, code }
//   { ev: "audio", samples, frames }         a copy of each audio message, while tapped
//   { ev: "counts", binaryFrames, framesReceived, samplesReceived }
//   id (a number)                            the page's timer of that id ran out
//
// A module worker: the client starts it with { type: "module" }, and a bundler that follows the client's
// `new Worker (new URL (...))` bundles what it imports.

import { parseMessage, streamFrame, toSamples, validRate } from "./bridge-messages.js";
import { RingWriter } from "./bridge-ring.js";

const sockets = new Map();      // id -> WebSocket
let served = null;              // { id, channels, rate, counts, base, placer }
let sink = null;                // { port, rate, running, writer (the shared ring's, or null), shared (in use) }
let tapped = false;
let pending = [];               // audio of the served socket that waits for a player at its rate
let pendingFrames = 0;
let nextMark = 1;
// Audio that came on a socket before the page made it the served one (the hello's round trip through the
// page): it is the start of that link's stream, whose frames the bridge counts from there. id -> buffers
const early = new Map();
let countsTimer = null;
let sharedCounts = null;        // Float64Array [served socket's id, binary messages, frames, samples], or null
const pageTimers = new Map();   // id -> this thread's timer, for the page

self.onmessage = (e) =>
{
    const m = e.data;

    if (! m || typeof m.cmd !== "string")
        return;

    switch (m.cmd)
    {
        case "open":    open (m.id, m.url); break;
        case "send":    send (m.id, m.data); break;
        case "close":   close (m.id); break;
        case "serve":   serve (m.id, m.sampleRate, m.channels); break;
        case "sink":    setSink (m.port, m.sampleRate, m.running, m.ring); break;
        case "running": if (sink) { sink.running = !! m.running; flush(); } break;
        case "tap":     tapped = !! m.on; break;
        case "timer":   startPageTimer (m.id, m.ms); break;
        case "untimer": clearTimeout (pageTimers.get (m.id)); pageTimers.delete (m.id); break;
        case "counts":  sharedCounts = m.buffer instanceof SharedArrayBuffer && m.buffer.byteLength >= 32
                                     ? new Float64Array (m.buffer, 0, 4) : null; break;
        default:        break;
    }
};

function open (id, url)
{
    let ws;

    try
    {
        ws = new WebSocket (url);
    }
    catch (err)
    {
        self.postMessage ({ ev: "close", id, code: 1006 });
        return;
    }

    ws.binaryType = "arraybuffer";
    sockets.set (id, ws);
    ws.onopen = () => self.postMessage ({ ev: "open", id });
    ws.onerror = () => self.postMessage ({ ev: "error", id });
    ws.onclose = (event) =>
    {
        sockets.delete (id);
        early.delete (id);

        if (served && served.id === id)
            endServed();

        self.postMessage ({ ev: "close", id, code: event.code });
    };
    ws.onmessage = (event) =>
    {
        if (typeof event.data === "string")
            onText (id, event.data);
        else if (served && served.id === id)
            onAudio (event.data);
        else
            keepEarly (id, event.data);
    };
}

function startPageTimer (id, ms)
{
    clearTimeout (pageTimers.get (id));
    pageTimers.set (id, setTimeout (() =>
    {
        pageTimers.delete (id);
        self.postMessage (id);
    }, Math.max (0, Number (ms) || 0)));
}

function send (id, data)
{
    const ws = sockets.get (id);

    if (ws && ws.readyState === 1 && typeof data === "string")
        ws.send (data);
}

function close (id)
{
    const ws = sockets.get (id);
    sockets.delete (id);
    early.delete (id);

    if (served && served.id === id)
        endServed();

    if (ws)
    {
        ws.onopen = ws.onmessage = ws.onerror = ws.onclose = null;
        try { ws.close(); } catch (err) {}
    }
}

function serve (id, sampleRate, channels)
{
    endServed();

    if (! sockets.has (id))
        return;

    served = { id, channels: channels === 1 ? 1 : 2, rate: validRate (sampleRate) ? sampleRate : null,
               binaryFrames: 0, framesReceived: 0, samplesReceived: 0, placer: new TransportPlacer(),
               // The stream's frame that the player counts as its first: frames before it went to an
               // earlier player (at the former rate) or were let go while no player ran.
               base: 0 };
    deliver ({ type: "reset" }, null, 0);

    const start = early.get (id) ?? { buffers: [], lostBytes: 0 };
    early.clear();

    // What was let go still counts: the frames after it keep the numbers the bridge gave them.
    const lost = Math.floor (start.lostBytes / 4 / served.channels);
    served.framesReceived += lost;
    served.base += lost;
    writeCounts();

    for (const data of start.buffers)
        onAudio (data);
}

function keepEarly (id, data)
{
    if (! sockets.has (id) || ! (data instanceof ArrayBuffer))
        return;

    const start = early.get (id) ?? { buffers: [], lostBytes: 0 };
    early.set (id, start);

    // A page that takes this long to answer the hello has lost the start of the stream anyway.
    if (start.buffers.length < 512)
        start.buffers.push (data);
    else
        start.lostBytes += data.byteLength;
}

function endServed ()
{
    // The player forgets the audio of a link that ended (it would otherwise run dry and count that).
    if (served && playing())
        toPlayer ({ type: "reset" }, null);

    served = null;
    pending = [];
    pendingFrames = 0;
    writeCounts();
}

function setSink (port, sampleRate, running, ring)
{
    if (sink && sink.port && sink.port !== port)
        sink.port.close();

    sink = port ? { port, rate: sampleRate, running: !! running, writer: null, shared: false } : null;

    if (sink && ring)
    {
        try
        {
            sink.writer = new RingWriter (ring);
        }
        catch (e)
        {
            sink.writer = null;
        }
    }

    if (sink)
    {
        const own = sink;
        port.onmessage = (e) =>
        {
            // The player maps the ring: from here on the stream goes there, after what was posted.
            if (e.data && e.data.type === "ring" && sink === own && own.writer && ! own.shared)
            {
                own.port.postMessage ({ type: "shared" });
                own.shared = true;
            }
        };
    }

    flush();
}

// Whether a running player takes the served stream's audio now (at its rate).
function playing ()
{
    return sink !== null && sink.running && sink.rate === served.rate;
}

// To the player, through the ring where it reads it, as a message otherwise.
function toPlayer (message, transfer)
{
    // Audio goes as its samples alone: one object less for the worklet's scope to collect, per block.
    if (! sink.shared && message.type === "audio" && message.backlog !== true)
        sink.port.postMessage (message.samples, [transfer]);
    else if (! sink.shared)
        sink.port.postMessage (message, transfer ? [transfer] : []);
    else if (message.type === "audio")
        sink.writer.audio (message.samples, message.backlog === true);
    else if (message.type === "reset")
        sink.writer.reset();
}

//==================================================================================================
function onText (id, data)
{
    let mark;

    if (served && served.id === id)
    {
        const message = parseMessage (data, 4096);

        if (message && message.type === "format" && validRate (Number (message.sampleRate))
            && Number (message.sampleRate) !== served.rate)
        {
            // Audio from here on is at the new rate: it waits for a player at that rate.
            served.rate = Number (message.sampleRate);
            served.placer = new TransportPlacer();
            served.base = served.framesReceived;
            pending = [];
            pendingFrames = 0;
        }
        else if (message && message.type === "transport")
        {
            // Where in this link's stream the message's audio starts: the bridge says so in `frame`; from
            // a bridge that does not, it is estimated. The page hands that to the player.
            const frame = streamFrame (message);
            const at = frame !== null ? frame : served.framesReceived - served.placer.framesBack (message, served.framesReceived, served.rate);
            mark = { id: nextMark++, at: Math.max (0, at - served.base) };

            // Through the ring the mark reaches the player in the stream's own order, and the page, which
            // knows it by its id, posts none.
            if (playing() && sink.shared)
                sink.writer.mark (mark.id, mark.at);
        }
    }

    self.postMessage (mark === undefined ? { ev: "text", id, data } : { ev: "text", id, data, mark });
}

function onAudio (data)
{
    const samples = toSamples (data, served.channels);

    if (samples === null)
        return;

    const frames = samples.length / served.channels;
    served.binaryFrames++;
    served.framesReceived += frames;
    served.samplesReceived += samples.length;
    writeCounts();
    scheduleCounts();

    if (tapped)
        self.postMessage ({ ev: "audio", samples: samples.slice(), frames });

    deliver ({ type: "audio", samples }, samples.buffer, frames);
}

// Hands a message of the stream to the player, or keeps it while there is no running player at the
// stream's rate (the newest four seconds at most; the player itself starts with the newest audio).
function deliver (message, transfer, frames)
{
    if (playing())
    {
        toPlayer (message, transfer);
        return;
    }

    pending.push ({ message, transfer, frames });
    pendingFrames += frames;
    const limit = (served.rate || 48000) * 4;

    while (pendingFrames > limit && pending.length > 1)
    {
        const frames = pending.shift().frames;
        pendingFrames -= frames;
        served.base += frames;
    }
}

function flush ()
{
    if (! served || ! playing())
        return;

    // What waited is the backlog of a start: the player keeps only as much of it as its delay needs. The
    // ring takes the newest half of what it holds; the older audio is counted as skipped.
    let keepFrom = 0;

    if (sink.shared)
    {
        let samples = 0;
        keepFrom = pending.length;

        while (keepFrom > 0 && samples + pendingSamples (pending[keepFrom - 1]) <= sink.writer.largest / 2)
            samples += pendingSamples (pending[--keepFrom]);
    }

    pending.forEach ((p, i) =>
    {
        if (p.message.type !== "audio")
            toPlayer (p.message, p.transfer);
        else if (i < keepFrom)
            sink.writer.skipped (p.message.samples.length);
        else
        {
            p.message.backlog = true;
            toPlayer (p.message, p.transfer);
        }
    });

    pending = [];
    pendingFrames = 0;
}

function pendingSamples (p)
{
    return p.message.type === "audio" ? p.message.samples.length : 0;
}

function writeCounts ()
{
    if (sharedCounts === null)
        return;

    sharedCounts[1] = served ? served.binaryFrames : 0;
    sharedCounts[2] = served ? served.framesReceived : 0;
    sharedCounts[3] = served ? served.samplesReceived : 0;
    sharedCounts[0] = served ? served.id : 0;
}

function scheduleCounts ()
{
    // A running player's reports carry them to the page, where they are shared.
    if (countsTimer !== null || (sharedCounts !== null && sink !== null && sink.running))
        return;

    countsTimer = setTimeout (() =>
    {
        countsTimer = null;

        if (served)
            self.postMessage ({ ev: "counts", binaryFrames: served.binaryFrames,
                                framesReceived: served.framesReceived, samplesReceived: served.samplesReceived });
    }, 50);
}

//==================================================================================================
// Where in the stream a transport message's audio lies. The bridge sends a transport message for the
// last block that the DAW processed, and the audio of that block sometimes before the message (it went
// out in an earlier pass) and sometimes right after it. While the transport plays at a steady tempo, the
// offset between the stream and the position is the same for every message but for that one block, so
// the lowest offsets of the last few seconds tell where each message's audio starts.
class TransportPlacer
{
    constructor ()
    {
        this.offsets = [];
        this.last = null;
    }

    // Frames from the end of the stream so far back to the start of the audio that `message` describes.
    framesBack (message, framesReceived, rate)
    {
        const bpm = Number (message.bpm), ppq = Number (message.ppq);

        if (! message.playing || ! (bpm > 0) || ! Number.isFinite (ppq) || ! rate)
        {
            this.offsets = [];
            this.last = null;
            return 0;
        }

        const offset = framesReceived - ppq * 60 / bpm * rate;

        // A new tempo, a jump of the position, or the stream's gap: start over.
        if (this.last && (this.last.bpm !== bpm || Math.abs (offset - this.last.offset) > rate * 0.1))
            this.offsets = [];

        this.last = { bpm, offset };
        this.offsets.push (offset);

        if (this.offsets.length > 32)
            this.offsets.shift();

        const sorted = [...this.offsets].sort ((a, b) => a - b);
        const low = sorted[Math.floor ((sorted.length - 1) * 0.1)];
        return Math.max (0, Math.round (offset - low));
    }
}

self.postMessage ({ ev: "ready" });
