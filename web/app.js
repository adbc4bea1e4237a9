// The reference page: shows what the bridge client receives and sends the page's status.

import { QuilloryBridge, LinkState, BRIDGE_PORTS } from "./quillory-bridge.js";

const $ = (id) => document.getElementById (id);
const bridge = new QuilloryBridge();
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
    hellos: [],
    busyGreetings: [],
    formats: [],
    recentTransports: [],   // the last 100 transport messages, oldest first
    transportCount: 0,
    takenCount: 0,
};
window.quilloryDebug = debug;

//==================================================================================================
const headlines = {
    [LinkState.idle]: "Not connected",
    [LinkState.searching]: "Looking for the plug-in…",
    [LinkState.connected]: "Connected",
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
    $("reconnect").hidden = state !== LinkState.noBridge && state !== LinkState.lost && state !== LinkState.idle;

    const hello = state === LinkState.connected ? bridge.hello : null;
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
    $("buffered").textContent = live && s.contextRate ? `${s.bufferedMs.toFixed (0)} ms at ${s.contextRate} Hz` : "–";
    $("received").textContent = `${s.framesReceived.toLocaleString ("en")} frames in ${s.binaryFrames.toLocaleString ("en")} messages`;
    const plural = (n, word) => `${n.toLocaleString ("en")} ${word}${n === 1 ? "" : "s"}`;
    $("dropped").textContent = `${plural (s.droppedFrames, "frame")} dropped, ${plural (s.underruns, "underrun")}`;

    const audioCard = $("audio-card");
    audioCard.dataset.rmsDb = Number.isFinite (rmsDb) ? rmsDb.toFixed (2) : "-inf";
    audioCard.dataset.framesReceived = String (s.framesReceived);
    showSoundButton();
}

function frame ()
{
    showAudio();
    requestAnimationFrame (frame);
}

//==================================================================================================
bridge.addEventListener ("state", showLink);
bridge.addEventListener ("hello", (e) => { debug.hellos.push (e.detail); showLink(); });
bridge.addEventListener ("busy", (e) => { debug.busyGreetings.push (e.detail); });
bridge.addEventListener ("transport", (e) =>
{
    debug.transportCount++;
    debug.recentTransports.push ({ ...e.detail, receivedAt: performance.now() });

    if (debug.recentTransports.length > 100)
        debug.recentTransports.shift();

    showTransport (e.detail);
});
bridge.addEventListener ("format", (e) => { debug.formats.push (e.detail); showLink(); });
bridge.addEventListener ("taken", () => { debug.takenCount++; });

$("takeover").addEventListener ("click", () => bridge.takeOver());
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

showLink();
requestAnimationFrame (frame);
bridge.connect ({ takeover: new URLSearchParams (location.search).has ("takeover") });
