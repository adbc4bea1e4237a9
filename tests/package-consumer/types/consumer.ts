// What a TypeScript app writes against the client: every event's detail is typed.

import { QuilloryBridge, LinkState, BRIDGE_PORTS, toDb, musicSdp } from "quillory-voreziv-bridge";
import type { BridgeStats, HelloMessage, TransportMessage, QuilloryBridgeOptions, WhipSession, WhipError } from "quillory-voreziv-bridge";

const options: QuilloryBridgeOptions = { monitor: 0, startLatencyMs: 20, workerUrl: new URL ("https://example.invalid/w.js") };
const bridge = new QuilloryBridge (options);

bridge.addEventListener ("state", (e) =>
{
    const state: LinkState = e.detail.state;
    const previous: LinkState = e.detail.previous;
    const port: number | null = e.detail.port;
    if (state === LinkState.connected && previous !== state && port !== null)
        console.log (port, BRIDGE_PORTS[0]);
});

bridge.addEventListener ("hello", (e) => { const hello: HelloMessage = e.detail; console.log (hello.host, hello.sampleRate, hello.channels); });
bridge.addEventListener ("busy", (e) => console.log (e.detail.busy === true));
bridge.addEventListener ("transport", (e) =>
{
    const t: TransportMessage = e.detail;
    const position: string = `${t.bar}.${t.beat} at ${t.bpm.toFixed (1)} bpm, ${t.num}/${t.den}`;
    console.log (position, t.playing ? t.ppq : 0);
});
bridge.addEventListener ("transportheard", (e) => console.log (e.detail.ppq));
bridge.addEventListener ("format", (e) => console.log (e.detail.sampleRate * 2));
bridge.addEventListener ("taken", (e) => console.log (e.detail));
bridge.addEventListener ("audio", (e) => { const s: Float32Array = e.detail.samples; console.log (s.length / e.detail.frames); });
bridge.addEventListener ("mediastream", (e) =>
{
    const track: MediaStreamTrack | undefined = e.detail.stream.getAudioTracks()[0];
    console.log (track, e.detail.previous?.id);
});
bridge.addEventListener ("stats", (e) =>
{
    const s: BridgeStats = e.detail;
    console.log (s.playedFrames, s.rmsDb, toDb (s.peak), s.worker, s.lastUnderrun?.stallMs);
});
bridge.addEventListener ("message", (e) => console.log (e.detail.type));

const stream: MediaStream | null = bridge.mediaStream;
const played: number = bridge.stats.playedFrames;
bridge.monitor = 0.5;
bridge.setStatus ({ sharing: true, song: "Summer Rain" });
bridge.connect ({ takeover: false });
void bridge.resumeAudio().then (() => console.log (stream, played));

const at = bridge.positionAtFrame (48000);
const now = bridge.positionAtTime();
if (at && now)
    console.log (at.bar, at.beat, at.ppq.toFixed (3), now.frame ?? -1);
bridge.addEventListener ("transportheard", (e) => console.log (e.detail.frame ?? "no frame"));
bridge.addEventListener ("transportheard", (e) => { const at: number = e.detail.heardAt; console.log (at); });
bridge.addEventListener ("track", (e) => console.log (e.detail?.name, e.detail?.colour ?? "no colour"));
void QuilloryBridge.list().then ((instances) =>
{
    const vocal = instances.find ((i) => i.track?.name === "Lead Vocal" && ! i.busy);
    bridge.connect ({ track: vocal ? vocal.track!.name : null });
});

// Sharing at music quality: the sending side's peer, the receiving side's description, a WHIP server.
const peer = new RTCPeerConnection();
const sender: RTCRtpSender = bridge.shareTo (peer, { bitrate: 256000 });
void peer.createOffer().then ((offer) => console.log (sender.track?.kind, musicSdp (offer.sdp ?? "", { bitrate: 128000 }).length));
const answer: string = musicSdp ("v=0\r\n");
void bridge.publishWhip (new URL ("https://sfu.example.invalid/whip"), { token: "secret", timeoutMs: 5000 }).then (
    async (session: WhipSession) =>
    {
        const resource: string | null = session.resource;
        console.log (resource, session.peer.connectionState, session.sender.track?.kind, answer);
        await session.stop();
    },
    (e: WhipError) => console.log (e.status ?? "no answer", e.message));
