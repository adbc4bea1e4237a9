// The reference page: shows what the bridge client receives and sends the page's status.

import { QuilloryBridge, LinkState, BRIDGE_PORTS, musicSdp } from "./quillory-bridge.js";
import { RecentPositions } from "./bridge-position.js";

const $ = (id) => document.getElementById (id);
const params = new URLSearchParams (location.search);
// The track the person chose the last time, kept for the next visit.
const trackKey = "quillory-voreziv.track";
const rememberedTrack = (() => { try { return localStorage.getItem (trackKey); } catch (e) { return null; } }) ();
// ?worker=0 keeps the sockets on this thread, as for a page that cannot start a Worker.
const bridge = new QuilloryBridge ({ worker: params.get ("worker") !== "0" });
const portRange = `${BRIDGE_PORTS[0]}–${BRIDGE_PORTS[BRIDGE_PORTS.length - 1]}`;

// What the tests (and a curious developer in the console) read.
const debug = {
    bridge,
    get linkState () { return bridge.state; },
    get port () { return bridge.port; },
    get hello () { return bridge.hello; },
    get transport () { return bridge.transport; },
    get format () { return bridge.format; },
    get stats () { return bridge.stats; },
    get contextRate () { return bridge.audioContext ? bridge.audioContext.sampleRate : null; },
    get contextState () { return bridge.audioContext ? bridge.audioContext.state : null; },
    states: [],             // every link state, with when it came: { state, at }
    instances: [],          // the last list of the plug-in's instances
    hellos: [],
    busyGreetings: [],
    formats: [],
    get recentTransports () { return listed (recentTransports, "receivedAt"); },   // the last 100 transport messages, oldest first
    get recentHeard () { return listed (recentHeard, "heardAt"); },              // the last 100 transportheard events, with when they came
    forgetTransports () { recentTransports.clear(); },
    shareLevelDb: null,     // the level arriving at the far end of the sharing test, dBFS RMS
    shareConnected: false,
    recording: null,        // { state, bytes, type, url } of the last recording
    transportCount: 0,
    takenCount: 0,
};
window.quilloryDebug = debug;

// The last 100 transport messages and transportheard events, each under when it came, kept as numbers
// (the client's own store of them) and made into objects only when read: an object kept that long is one
// Firefox carries into its older generation, where it stays until its next full collection (README.md,
// "Hours without a dropout").
const recentTransports = new RecentPositions (100);
const recentHeard = new RecentPositions (100);

function listed (recent, stamp)
{
    return recent.entries().map (({ key, message: { frame, ...rest } }) =>
        ({ type: "transport", ...rest, ...(frame === null ? {} : { frame }), [stamp]: key }));
}

//==================================================================================================
const headlines = {
    [LinkState.idle]: "Not connected",
    [LinkState.searching]: "Looking for the plug-in…",
    [LinkState.connected]: "Connected",
    [LinkState.asking]: "Your browser is asking",
    [LinkState.blocked]: "Blocked by your browser",
    [LinkState.refused]: "The plug-in turned this page away",
    [LinkState.busy]: "The plug-in is busy",
    [LinkState.taken]: "Taken over by another page",
    [LinkState.noBridge]: "No bridge found",
    [LinkState.lost]: "Link lost",
};

function explanation (state)
{
    const retry = bridge.stats.nextRetryMs ? ` Trying again in ${Math.round (bridge.stats.nextRetryMs / 100) / 10} s.` : "";

    switch (state)
    {
        case LinkState.searching:
            return `Trying 127.0.0.1, ports ${portRange}, one after the other.`;
        case LinkState.connected:
        {
            const host = bridge.hello?.host;
            const where = host && host !== "Unknown" ? host : "a host that the plug-in does not know by name";
            return `Connected to Quillory Voreziv on port ${bridge.port}, running in ${where}.`;
        }
        case LinkState.asking:
            return "Your browser asks whether this page may connect to apps on this computer (its prompt at the "
                 + "address bar). Choose \"Allow\": the plug-in talks to this page through your own computer "
                 + "only. The page connects as soon as you do; no reload needed.";
        case LinkState.blocked:
            return "Your browser blocks this page from connecting to apps on this computer, so it can't reach "
                 + "the plug-in. To allow it, click the icon at the left of the address bar, open the site "
                 + "settings and allow local network access. The page connects by itself as soon as you do; "
                 + "no reload needed.";
        case LinkState.refused:
            return `The plug-in on port ${bridge.port} answered but does not accept pages from ${location.origin}. `
                 + "It accepts the Quillory web app and pages on localhost; open this page from one of those.";
        case LinkState.busy:
            return "Another page is connected to the plug-in, and the plug-in serves one page at a time. "
                 + "Take over to move the session to this page; the other page is then disconnected.";
        case LinkState.taken:
            return "Another page took the session over, so this page was disconnected. "
                 + "It does not reconnect by itself; take over to bring the session back here.";
        case LinkState.noBridge:
            return `No bridge found on any port (127.0.0.1:${portRange}). Insert Quillory Voreziv on a track `
                 + "of your DAW (or start the demo host) and keep this page open." + retry;
        case LinkState.lost:
            return "The link to the plug-in ended (the DAW closed, or the plug-in was removed)." + retry;
        default:
            return "";
    }
}

function showLink ()
{
    const state = bridge.state;
    document.body.dataset.linkState = state;
    $("link-headline").textContent = headlines[state] ?? state;
    $("link-explain").textContent = explanation (state);
    $("takeover").hidden = ! (state === LinkState.busy || state === LinkState.taken);
    $("reconnect").hidden = ! [LinkState.noBridge, LinkState.lost, LinkState.idle, LinkState.refused].includes (state);

    const hello = state === LinkState.connected ? bridge.hello : null;
    $("track").textContent = state === LinkState.connected && bridge.track ? bridge.track.name : "–";
    $("port").textContent = bridge.port ?? "–";
    $("host").textContent = hello ? hello.host : "–";
    $("rate").textContent = hello && bridge.sampleRate ? `${bridge.sampleRate} Hz` : "–";
    $("channels").textContent = hello ? String (hello.channels) : "–";
    showSoundButton();
}

function showSoundButton ()
{
    const context = bridge.audioContext;
    $("sound").hidden = ! (context && context.state === "suspended");
}

function showTransport (t)
{
    const playing = !! t.playing;
    const card = $("transport-card");
    card.dataset.playing = String (playing);
    $("play-state").textContent = playing ? "Playing" : "Stopped";
    $("play-state").classList.toggle ("on", playing);
    $("position").textContent = `${t.bar}.${t.beat}`;
    $("tempo").textContent = `${Number (t.bpm).toFixed (2).replace (/\.?0+$/, "")} bpm`;
    $("timesig").textContent = `${t.num}/${t.den}`;
}

//==================================================================================================
// Several instances: the person picks the track, and the choice is remembered.

async function listTracks ()
{
    const instances = await QuilloryBridge.list();
    debug.instances = instances;
    const named = instances.filter ((i) => i.track);
    $("tracks").hidden = instances.length < 2;
    $("track-list").replaceChildren (...named.map ((instance) =>
    {
        const button = document.createElement ("button");
        button.type = "button";
        button.dataset.track = instance.track.name;
        const served = bridge.state === LinkState.connected && bridge.port === instance.port;
        button.setAttribute ("aria-pressed", String (served));
        const swatch = document.createElement ("span");
        swatch.className = "swatch";
        swatch.style.setProperty ("--swatch", instance.track.colour ?? "transparent");
        button.append (swatch, instance.track.name + (instance.busy && ! served ? " (in use)" : ""));
        button.addEventListener ("click", () => chooseTrack (instance.track.name));
        const item = document.createElement ("li");
        item.append (button);
        return item;
    }));
}

function chooseTrack (name)
{
    try { localStorage.setItem (trackKey, name); } catch (e) {}
    bridge.connect ({ track: name });
}

//==================================================================================================
const meterFloorDb = -60;

function dbToPercent (db)
{
    if (! Number.isFinite (db))
        return 0;

    return Math.max (0, Math.min (100, (db - meterFloorDb) / -meterFloorDb * 100));
}

function showAudio ()
{
    const s = bridge.stats;
    const live = bridge.state === LinkState.connected;
    const rmsDb = live ? s.rmsDb : -Infinity;
    const peakDb = live ? s.peakDb : -Infinity;
    $("meter-fill").style.width = `${dbToPercent (rmsDb)}%`;
    $("meter-peak").style.left = `${dbToPercent (peakDb)}%`;
    $("meter-peak").hidden = ! Number.isFinite (peakDb);
    $("meter").classList.toggle ("hot", peakDb > -1);
    $("level").textContent = Number.isFinite (rmsDb) ? `${rmsDb.toFixed (1)} dBFS RMS, peak ${peakDb.toFixed (1)} dBFS` : "silence";
    $("buffered").textContent = live && s.contextRate
        ? `${s.bufferedMs.toFixed (0)} ms (holding ${s.targetMs.toFixed (0)} ms) at ${s.contextRate} Hz`
          + (s.path === "shared" ? ", through shared memory" : s.path === "messages" ? ", in messages" : "") : "–";
    $("received").textContent = `${s.framesReceived.toLocaleString ("en")} frames in ${s.binaryFrames.toLocaleString ("en")} messages`;
    const plural = (n, word) => `${n.toLocaleString ("en")} ${word}${n === 1 ? "" : "s"}`;
    $("dropped").textContent = `${plural (s.droppedFrames, "frame")} dropped, ${plural (s.underruns, "underrun")}`;
    $("share-level").textContent = debug.shareLevelDb === null ? "–"
        : Number.isFinite (debug.shareLevelDb) ? `${debug.shareLevelDb.toFixed (1)} dBFS RMS` : "silence";

    const audioCard = $("audio-card");
    audioCard.dataset.rmsDb = Number.isFinite (rmsDb) ? rmsDb.toFixed (2) : "-inf";
    audioCard.dataset.framesReceived = String (s.framesReceived);
    showSoundButton();
}

// The audio card is drawn with each of the player's reports (ten a second, as often as its figures
// change) and once a second besides (for the counts while no player runs), not in an animation-frame
// loop: while a page asks for every frame, Firefox's refresh driver keeps ticking, and Firefox then skips
// the collection it makes of a page's garbage once its user has been away for five minutes, as when the
// person works in the DAW with this page open.
bridge.addEventListener ("stats", showAudio);
setInterval (showAudio, 1000);

//==================================================================================================
bridge.addEventListener ("state", (e) => { debug.states.push ({ state: e.detail.state, at: performance.now() }); showLink(); showAudio(); });
bridge.addEventListener ("hello", (e) => { debug.hellos.push (e.detail); showLink(); });
bridge.addEventListener ("busy", (e) => { debug.busyGreetings.push (e.detail); });
bridge.addEventListener ("transport", (e) =>
{
    debug.transportCount++;
    recentTransports.add (performance.now(), e.detail);
    showTransport (e.detail);
});
bridge.addEventListener ("transportheard", (e) =>
{
    recentHeard.add (performance.now(), e.detail);
});
bridge.addEventListener ("format", (e) => { debug.formats.push (e.detail); showLink(); });
bridge.addEventListener ("track", () => { showLink(); listTracks(); });
bridge.addEventListener ("state", (e) => { if (e.detail.state === LinkState.connected) listTracks(); });
bridge.addEventListener ("taken", () => { debug.takenCount++; });

$("takeover").addEventListener ("click", () => bridge.takeOver());
$("listen").addEventListener ("change", () => { bridge.monitor = $("listen").checked ? 1 : 0; });
$("test-sharing").addEventListener ("click", toggleSharingTest);
$("record").addEventListener ("click", recordTenSeconds);
$("reconnect").addEventListener ("click", () => bridge.connect());
$("sound").addEventListener ("click", () => bridge.resumeAudio().then (showSoundButton));

// Browsers keep audio suspended until the user interacts with the page.
document.addEventListener ("pointerdown", () => bridge.resumeAudio(), { capture: true });
document.addEventListener ("keydown", () => bridge.resumeAudio(), { capture: true });

function sendStatus ()
{
    bridge.setStatus ({ sharing: $("sharing").checked, song: $("song").value.trim() });
}

let songTimer = null;
$("sharing").addEventListener ("change", sendStatus);
$("song").addEventListener ("input", () =>
{
    clearTimeout (songTimer);
    songTimer = setTimeout (sendStatus, 250);
});
$("song").addEventListener ("change", () => { clearTimeout (songTimer); sendStatus(); });

//==================================================================================================
// Sharing: bridge.mediaStream through a pair of RTCPeerConnections inside this page, as it would go to
// a co-writer, with the level that arrives at the far end.

let share = null;

async function toggleSharingTest ()
{
    if (share)
    {
        share.stop();
        share = null;
        debug.shareLevelDb = null;
        debug.shareConnected = false;
        $("test-sharing").textContent = "Test sharing";
        return;
    }

    $("test-sharing").textContent = "Stop the test";
    share = startSharingTest();
}

function startSharingTest ()
{
    const near = new RTCPeerConnection();
    const far = new RTCPeerConnection();
    near.onicecandidate = (e) => e.candidate && far.addIceCandidate (e.candidate);
    far.onicecandidate = (e) => e.candidate && near.addIceCandidate (e.candidate);

    // The DAW's audio into a peer connection at music quality: shareTo adds it (now, or with the first
    // stream) and moves it to each new stream when the host's sample rate changes.
    bridge.shareTo (near);

    const listener = new AudioContext();
    const analyser = listener.createAnalyser();
    analyser.fftSize = 4096;
    const samples = new Float32Array (analyser.fftSize);
    let element = null;
    let timer = null;

    far.ontrack = (e) =>
    {
        const stream = e.streams[0] ?? new MediaStream ([e.track]);
        // Chromium hands a remote track's audio to Web Audio only while a media element plays it.
        element = new Audio();
        element.muted = true;
        element.srcObject = stream;
        element.play().catch (() => {});
        const source = listener.createMediaStreamSource (stream);
        source.connect (analyser);
        debug.shareSource = source;
        listener.resume().catch (() => {});
        debug.shareConnected = true;

        timer = setInterval (() =>
        {
            analyser.getFloatTimeDomainData (samples);
            let sum = 0;
            for (const v of samples)
                sum += v * v;
            debug.shareLevelDb = sum > 0 ? 10 * Math.log10 (sum / samples.length) : -Infinity;
        }, 100);
    };

    // The far side, as a co-writer's page would, asks for stereo music in its answer.
    async function negotiate ()
    {
        await near.setLocalDescription (await near.createOffer());
        await far.setRemoteDescription (near.localDescription);
        const answer = await far.createAnswer();
        await far.setLocalDescription ({ type: "answer", sdp: musicSdp (answer.sdp) });
        await near.setRemoteDescription (far.localDescription);
    }

    negotiate();

    debug.share = { near, far, analyser, listener };

    return {
        stop ()
        {
            clearInterval (timer);
            near.close();
            far.close();
            listener.close().catch (() => {});
            if (element)
                element.srcObject = null;
            debug.share = null;
            debug.shareSource = null;
        },
    };
}

//==================================================================================================
// Recording: ten seconds of bridge.mediaStream with MediaRecorder, offered as a file.

async function recordTenSeconds (seconds = 10)
{
    const stream = bridge.mediaStream;

    if (! stream || (debug.recording && debug.recording.state === "recording"))
        return;

    const type = ["audio/webm;codecs=opus", "audio/ogg;codecs=opus", "audio/webm"].find ((t) => MediaRecorder.isTypeSupported (t)) ?? "";
    const recorder = new MediaRecorder (stream, type ? { mimeType: type } : {});
    const chunks = [];
    debug.recording = { state: "recording", bytes: 0, type: recorder.mimeType, url: null };
    $("record-state").textContent = "recording…";
    $("record").disabled = true;

    recorder.ondataavailable = (e) => { if (e.data.size > 0) chunks.push (e.data); };
    recorder.onstop = () =>
    {
        const blob = new Blob (chunks, { type: recorder.mimeType || "audio/webm" });
        const url = URL.createObjectURL (blob);
        const extension = blob.type.includes ("ogg") ? "ogg" : "webm";
        debug.recording = { state: "done", bytes: blob.size, type: blob.type, url };
        const link = document.createElement ("a");
        link.href = url;
        link.download = `quillory-voreziv-recording.${extension}`;
        link.textContent = `Download (${Math.round (blob.size / 1024)} KB)`;
        $("record-state").replaceChildren (link);
        $("record").disabled = false;
    };

    recorder.start (1000);
    setTimeout (() => recorder.state !== "inactive" && recorder.stop(), seconds * 1000);
}

debug.record = recordTenSeconds;

showLink();
showAudio();
bridge.connect ({ takeover: params.has ("takeover"), track: params.get ("track") ?? rememberedTrack });
debug.chooseTrack = chooseTrack;
