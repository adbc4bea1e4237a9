// The DAW's audio through a real SFU: the reference page publishes bridge.mediaStream by WHIP to Debian's
// simple-whip-server in front of Janus (sfu.mjs), and a co-writer page in the other browser subscribes
// through Janus with Debian's janus.js. The host program plays the music file (music-lib.mjs); at the far
// side each channel is measured against the bridge's own stream (its `audio` event), the same way. Also
// printed, not asserted: the delay from the host program's block to the co-writer's output.
//
// Needs netns.sh's network namespace (run.sh runs every test file in one); Janus gathers on its qv0:
//   tests/e2e/netns.sh node --test sfu.test.mjs        (QV_BROWSER picks the publishing browser)

import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFile, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startWebServer, launchBrowser, startHost, hostAvailable, portsSkip, waitForLinkState, waitFor, sleep,
         browserName } from "./lib.mjs";
import { startJanus, startWhipServer, startSfuPages, sfuSkip } from "./sfu.mjs";
import { writeMusicWav, installMusicHelpers, musicTones } from "./music-lib.mjs";

const here = path.dirname (fileURLToPath (import.meta.url));
const skip = ! hostAvailable() ? "host program or plug-in bundle not built" : (sfuSkip() || await portsSkip());
const farName = browserName === "chromium" ? "firefox" : "chromium";
const bitrate = 256000;
const token = "a-song-session";
const db = (v) => Number.isFinite (v) ? v.toFixed (1) : String (v);

describe (`${browserName} publishes the DAW by WHIP through Janus, a co-writer in ${farName} listens`, { skip }, () =>
{
    let dir, janus, whip, web, pages, near, far, host, figures;

    before (async () =>
    {
        dir = await mkdtemp (path.join (tmpdir(), "qv-sfu-"));
        // 7 s of tones: 5 s of them for the bit rate with a margin at both ends; 3 s of silence: 2.3 s of it
        // for the packets (the co-writer's arrive in bursts after a stall on a loaded machine).
        const music = await writeMusicWav (path.join (dir, "music.wav"), { toneSeconds: 7, silenceSeconds: 3 });
        janus = await startJanus();
        whip = await startWhipServer (janus);
        web = await startWebServer();
        pages = await startSfuPages();
        [near, far] = await Promise.all ([launchBrowser(), launchBrowser ({ name: farName })]);
        const blockLog = path.join (dir, "blocks.txt");
        host = await startHost (["--file", music.file, "--block-log", blockLog]);

        try
        {
            figures = await measure (music, blockLog);
        }
        catch (e)
        {
            e.message += `\n--- janus:\n${janus.output().slice (-3000)}\n--- simple-whip-server:\n${whip.output().slice (-3000)}`;
            throw e;
        }
    });

    after (async () =>
    {
        await host?.stop();
        await near?.close();
        await far?.close();
        await pages?.close();
        await web?.close();
        await whip?.stop();
        await janus?.stop();
        if (dir)
            await rm (dir, { recursive: true, force: true });
    });

    async function measure (music, blockLog)
    {
        // The reference page, playing: the bridge's own stream recorded, and when its tones start and stop.
        const page = await near.newPage (web.url);
        await waitForLinkState (page, "connected");
        await page.waitForFunction (() => window.quilloryDebug.bridge.mediaStream && window.quilloryDebug.stats.playedFrames > 4800,
                                    null, { timeout: 10000 });
        await installMusicHelpers (page);

        // QV_SFU_PUBLISHER=plain sends the same stream with sfu-pages/publisher.js instead of the client's
        // publishWhip: it tells a fault of the client from one of the way through Janus.
        const plain = process.env.QV_SFU_PUBLISHER === "plain";

        if (plain)
        {
            console.log ("# the plain WHIP publisher sends bridge.mediaStream (QV_SFU_PUBLISHER=plain)");
            const source = await readFile (path.join (here, "sfu-pages/publisher.js"), "utf8");
            await page.evaluate ((source) => { (0, eval) (source); return true; }, source);
        }

        const endpoint = await whip.createEndpoint ({ id: "song", token });

        // The server's refusal of a wrong token, as the client reports it, and the peer connections it leaves.
        const refused = plain ? null : await page.evaluate (async (endpoint) =>
        {
            const peers = [];
            const Original = window.RTCPeerConnection;
            window.RTCPeerConnection = class extends Original { constructor (...a) { super (...a); peers.push (this); } };

            try
            {
                await window.quilloryDebug.bridge.publishWhip (endpoint, { token: "not-the-token" });
                return { resolved: true };
            }
            catch (e)
            {
                return { message: e.message, status: e.status, states: peers.map ((p) => p.signalingState) };
            }
            finally
            {
                window.RTCPeerConnection = Original;
            }
        }, endpoint);

        const published = await page.evaluate (async ({ endpoint, token, bitrate, plain }) =>
        {
            const bridge = window.quilloryDebug.bridge;
            window.qvBridgeRecording = window.qvMusic.recordBridge (bridge);
            window.qvChanges = [];
            let loud = null;
            bridge.addEventListener ("audio", (e) =>
            {
                const s = e.detail.samples;
                let power = 0;
                for (let i = 0; i < s.length; ++i)
                    power += s[i] * s[i];
                const now = power / s.length > 1e-5;
                if (loud !== null && now !== loud)
                    window.qvChanges.push ({ tones: now, at: Date.now() });
                loud = now;
            });

            window.qvSession = plain ? await window.plainWhip.publish (endpoint, { stream: bridge.mediaStream, token, bitrate })
                                     : await bridge.publishWhip (endpoint, { token, bitrate });
            window.qvSent = [];
            window.qvSampler = setInterval (async () =>
            {
                const stats = await window.qvSession.peer.getStats();
                for (const r of stats.values())
                    if (r.type === "outbound-rtp" && r.kind === "audio")
                        window.qvSent.push ({ at: Date.now(), bytes: r.bytesSent, packets: r.packetsSent,
                                              ratio: window.quilloryDebug.stats.ratio });
            }, 200);

            const sdp = window.qvSession.peer.remoteDescription.sdp;
            return { resource: window.qvSession.resource, opus: sdp.split ("\r\n").filter ((l) => /opus|^a=fmtp/.test (l)) };
        }, { endpoint, token, bitrate, plain });

        assert.match (published.resource, /\/whip\/resource\/song$/, "the resource named by the server's Location");

        // The co-writer: janus.js, the stream played and recorded, its packets counted.
        const cowriter = await far.newPage (pages.url + "cowriter.html");
        await installMusicHelpers (cowriter);
        const subscribed = await cowriter.evaluate (async ({ server, room }) =>
        {
            const { stream, pc, answer } = await window.cowriter.subscribe ({ server, room });
            const context = new AudioContext ({ sampleRate: 48000 });
            // Chromium hands a remote track to Web Audio only while a media element plays it.
            const element = new Audio();
            element.srcObject = stream;
            element.muted = true;
            element.play().catch (() => {});
            const source = context.createMediaStreamSource (stream);
            source.connect (context.destination);
            const recorder = await window.qvMusic.record (context, source);
            const far = window.qvFar = { context, recorder, received: [], startedAt: Date.now() };

            setInterval (async () =>
            {
                const stats = await pc.getStats();
                for (const r of stats.values())
                    if (r.type === "inbound-rtp" && r.kind === "audio")
                        far.received.push ({ at: Date.now(), packets: r.packetsReceived, lost: r.packetsLost });
            }, 200);

            return { startedAt: far.startedAt, rate: context.sampleRate,
                     opus: answer.split ("\r\n").filter ((l) => /opus|^a=fmtp/.test (l)) };
        }, { server: janus.httpUrl, room: janus.roomId });

        // Tones that start once the co-writer listens, then the silence after them and 2.8 s of it.
        let changes;
        await waitFor ("a stretch of tones and of silence after it at the co-writer", async () =>
        {
            changes = await page.evaluate (() => window.qvChanges);
            const start = changes.findIndex ((c) => c.tones && c.at > subscribed.startedAt + 300);
            const end = changes.findIndex ((c, i) => i > start && ! c.tones);
            return start >= 0 && end > start && Date.now() > changes[end].at + 2800;
        }, { timeoutMs: 25000, intervalMs: 200 });

        const toneStart = changes.find ((c) => c.tones && c.at > subscribed.startedAt + 300).at;
        const silenceStart = changes.find ((c) => ! c.tones && c.at > toneStart).at;

        // The player follows the clocks by up to 2000 ppm: 38 Hz at 19 kHz. Each tone is read from the
        // energy within 45 Hz of it, at both ends.
        const searchHz = 45;
        const farResult = await cowriter.evaluate (async ({ tones, searchHz }) =>
        {
            const far = window.qvFar;
            const recording = await far.recorder.stop();
            const runs = window.qvMusic.stretches (recording).filter ((r) => ! r.open);
            const longest = runs.reduce ((a, b) => (b.end - b.start > a.end - a.start ? b : a), runs[0]);
            const levels = longest && window.qvMusic.toneLevels (recording, tones, { from: longest.start + 0.3, to: longest.end - 0.3, searchHz });

            // Where the tones begin after a second of silence (not where the stream began, nor after a
            // dropout), at their first audible sample: when the co-writer's output plays it (music-lib's
            // clock: in Chromium the output timestamp; in Firefox the base latency only). Firefox's
            // outputLatency is not read: its first read hangs the page now and then (web/README.md,
            // Browsers), and a timer cannot end a hung page's wait; the delay printed there leaves out
            // what the sound card adds.
            const outputMs = /Firefox\//.test (navigator.userAgent) ? null : 0;
            const [left, right] = recording.channels;
            const onsets = runs.filter ((r, i) => r.start - (i > 0 ? runs[i - 1].end : 0) >= 1).map ((r) =>
            {
                let i = Math.max (0, Math.floor ((r.start - 0.03) * recording.rate));
                while (i < left.length && Math.abs (left[i]) <= 1e-3 && Math.abs (right[i]) <= 1e-3)
                    ++i;
                return performance.timeOrigin + window.qvMusic.heardAt (recording, i / recording.rate) + (outputMs ?? 0);
            });

            return { runs, longest, levels, onsets, outputMs, received: far.received, seconds: recording.channels[0].length / recording.rate };
        }, { tones: musicTones, searchHz });

        const nearResult = await page.evaluate (async ({ tones, searchHz }) =>
        {
            clearInterval (window.qvSampler);
            const recording = await window.qvBridgeRecording.stop();
            const runs = window.qvMusic.stretches (recording).filter ((r) => ! r.open);
            const longest = runs.reduce ((a, b) => (b.end - b.start > a.end - a.start ? b : a), runs[0]);
            const levels = longest && window.qvMusic.toneLevels (recording, tones, { from: longest.start + 0.3, to: longest.end - 0.3, searchHz });
            const session = window.qvSession;
            await session.stop();
            return { levels, sent: window.qvSent, state: session.peer.connectionState, signaling: session.peer.signalingState };
        }, { tones: musicTones, searchHz });

        const endpoints = await (await fetch (`${whip.url}/whip/endpoints`)).json();

        // Per second between two wall-clock times, from the samples inside them.
        const rate = (samples, key, from, to) =>
        {
            const inside = samples.filter ((s) => s.at >= from && s.at <= to);
            const a = inside[0], b = inside.at (-1);
            return a && b && b.at > a.at ? { perSecond: (b[key] - a[key]) * 1000 / (b.at - a.at), seconds: (b.at - a.at) / 1000 } : null;
        };

        // The delay: the host block that held the first frame of the tones that the bridge's page saw start
        // (toneStart) against when the co-writer had that frame.
        let delay = null;
        const onsetWall = farResult.onsets.find ((w) => w > toneStart - 50);
        if (onsetWall !== undefined)
        {
            const blocks = (await readFile (blockLog, "utf8")).trim().split ("\n").map ((l) => l.split (" ").map (Number));
            const period = music.periodSeconds * music.rate;

            for (let frame = 0; ; frame += period)
            {
                const block = blocks.find ((b, i) => b[0] <= frame && (blocks[i + 1]?.[0] ?? Infinity) > frame);
                if (! block || block[1] > toneStart + 50)
                    break;
                delay = onsetWall - (frame - block[0]) / music.rate * 1000 - block[1];
            }
        }

        return {
            refused, published, subscribed, far: farResult, near: nearResult, endpoints,
            bitrate: rate (nearResult.sent, "bytes", toneStart + 800, toneStart + 6300),
            sentInSilence: rate (nearResult.sent, "packets", silenceStart + 400, silenceStart + 2700),
            receivedInSilence: rate (farResult.received, "packets", silenceStart + 400, silenceStart + 2700),
            delay,
        };
    }

    const level = (levels, hz, channel) => levels.find ((l) => l.hz === hz)[channel].median;

    it ("keeps the channels apart: each side's tone at least 60 dB above what reaches the other side", () =>
    {
        const far = figures.far.levels;
        assert.ok (far, `no stretch of tones at the co-writer: ${JSON.stringify (figures.far.runs)}`);
        const left = level (far, 1000, "left") - level (far, 1000, "right");
        const right = level (far, 2500, "right") - level (far, 2500, "left");
        console.log (`# ${browserName} -> Janus -> ${farName}: 1 kHz left ${db (level (far, 1000, "left"))} dBFS, `
                   + `right ${db (level (far, 1000, "right"))}; 2.5 kHz right ${db (level (far, 2500, "right"))}, `
                   + `left ${db (level (far, 2500, "left"))}: separation ${db (left)} and ${db (right)} dB`);
        console.log (`# co-writer's answer: ${figures.subscribed.opus.join (" | ")}`);
        assert.ok (left >= 60, `1 kHz in the right channel only ${db (left)} dB under the left`);
        assert.ok (right >= 60, `2.5 kHz in the left channel only ${db (right)} dB under the right`);
        // And the tones themselves arrive at their level.
        assert.ok (Math.abs (level (far, 1000, "left") - level (figures.near.levels, 1000, "left")) < 1);
        assert.ok (Math.abs (level (far, 2500, "right") - level (figures.near.levels, 2500, "right")) < 1);
    });

    it ("keeps the top of the band: 15 kHz within 1 dB and 19 kHz within 2 dB of the bridge's own stream", () =>
    {
        const far = figures.far.levels, near = figures.near.levels;
        assert.ok (far && near, "tones at both ends");

        const ppm = figures.near.sent.map ((s) => (s.ratio - 1) * 1e6).filter (Number.isFinite);
        console.log (`# the player's ratio meanwhile: ${Math.min (...ppm).toFixed (0)} to ${Math.max (...ppm).toFixed (0)} ppm`);
        const cases = [15000, 19000].flatMap ((hz) => ["left", "right"].map ((channel) => ({ hz, channel, limit: hz === 15000 ? 1 : 2 })));
        const spread = (l, c) => `${db (l[c].min)}..${db (l[c].max)}`;

        for (const c of cases)
        {
            const n = near.find ((l) => l.hz === c.hz), f = far.find ((l) => l.hz === c.hz);
            c.difference = f[c.channel].median - n[c.channel].median;
            console.log (`# ${c.hz / 1000} kHz ${c.channel}: bridge ${db (n[c.channel].median)} dBFS (windows ${spread (n, c.channel)}), `
                       + `co-writer ${db (f[c.channel].median)} (${spread (f, c.channel)}): ${db (c.difference)} dB`);
        }

        for (const c of cases)
            assert.ok (Math.abs (c.difference) <= c.limit, `${c.hz} Hz ${c.channel} ${db (c.difference)} dB off the bridge's stream`);
    });

    it ("sends at the asked 256 kbit/s (within 10 %) while the music plays", () =>
    {
        const b = figures.bitrate;
        assert.ok (b && b.seconds >= 5, `the sender's stats cover ${b?.seconds} s of the tones`);
        const kbits = b.perSecond * 8 / 1000;
        console.log (`# sender: ${kbits.toFixed (1)} kbit/s over ${b.seconds.toFixed (1)} s; answer applied: ${figures.published.opus.join (" | ")}`);
        assert.ok (Math.abs (kbits - bitrate / 1000) <= bitrate / 1000 * 0.1, `${kbits.toFixed (1)} kbit/s`);
    });

    it ("keeps sending through silence: about 50 packets a second leave and reach the co-writer (no DTX)", () =>
    {
        const sent = figures.sentInSilence, received = figures.receivedInSilence;
        assert.ok (sent && received, "stats in the silent stretch at both ends");
        console.log (`# silence: ${sent.perSecond.toFixed (1)} packets/s sent, ${received.perSecond.toFixed (1)} received`);
        // With DTX an encoder sends about 2.5 a second in silence. What arrives is counted when it arrives:
        // after a stall of the loaded machine some come at once, hence the wider range there.
        assert.ok (Math.abs (sent.perSecond - 50) <= 5, `${sent.perSecond.toFixed (1)} packets/s sent`);
        assert.ok (Math.abs (received.perSecond - 50) <= 10, `${received.perSecond.toFixed (1)} packets/s received`);
    });

    it ("refuses a wrong token with the server's own words, leaving nothing open, and takes the right one", { skip: process.env.QV_SFU_PUBLISHER === "plain" }, () =>
    {
        const r = figures.refused;
        assert.ok (! r.resolved, "publishWhip resolved with a wrong token");
        assert.equal (r.status, 403);
        assert.match (r.message, /403/);
        assert.match (r.message, /Unauthorized/);
        assert.ok (r.states.length >= 1 && r.states.every ((s) => s === "closed"), `peer connections left: ${r.states}`);
        assert.match (figures.published.resource, /\/whip\/resource\/song$/);
    });

    it ("stop() closes the connection and ends the WHIP session", () =>
    {
        assert.equal (figures.near.signaling, "closed");
        const song = figures.endpoints.find ((e) => e.id === "song");
        assert.ok (song, "the endpoint stays");
        assert.equal (song.enabled, false, "the resource was deleted (with the token)");
    });

    it ("prints the delay from the host program's block to the co-writer's output through Janus", () =>
    {
        const d = figures.delay;
        console.log (d === null ? "# delay: no onset of the tones found at the co-writer"
                                : `# delay, host block -> ${farName} co-writer's output through Janus: ${d.toFixed (0)} ms`
                                  + (figures.far.outputMs === null ? " (Firefox's output latency unread)" : ""));
    });
});
