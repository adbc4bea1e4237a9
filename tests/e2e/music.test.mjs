// Sharing the DAW's audio at music quality, between two browsers: the sending page shares
// bridge.mediaStream with bridge.shareTo (peer), a plain page in another browser answers with musicSdp,
// and the test carries the descriptions between them. The host program plays music-lib.mjs's stereo file
// (left 1 kHz, right 2.5 kHz, 15 and 19 kHz in both, then silence); the far side is measured per channel
// against the bridge's own stream (its `audio` event), measured the same way. Also: the player's band
// (the tones in `mediaStream` with the host's clock 1000 ppm fast and slow), a rate change during a share,
// and publishWhip's failures against a server of the test's own.
//
// Each pair runs in the pass of its sending browser (QV_BROWSER): Chromium to Chromium and to Firefox in
// Chromium's, Firefox to Chromium in Firefox's. Both browsers start in each pass.

import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdtemp, writeFile, readFile, symlink, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { startWebServer, launchBrowser, startHost, hostAvailable, portsSkip, waitFor, sleep, browserName, webRoot } from "./lib.mjs";
import { writeMusicWav, installMusicHelpers, musicTones, bandTones } from "./music-lib.mjs";

const skip = hostAvailable() ? await portsSkip() : "host program or plug-in bundle not built";
const other = browserName === "chromium" ? "firefox" : "chromium";
const title = (name) => name === "chromium" ? "Chromium" : "Firefox";

// The pairs of this pass. With QV_MUSIC_COMPARE=1, Chromium's pass also prints, for comparison, a plain
// addTrack share with a plain answer and shareTo with a plain answer (the far side not asking for music):
// the figures in web/README.md, measured once (each more page adds to the load on the pairs held to limits).
const compare = browserName === "chromium" && process.env.QV_MUSIC_COMPARE === "1";
const pairs = [
    ...(browserName === "chromium" ? [{ id: "chromium", receiver: "chromium" }, { id: "firefox", receiver: "firefox" }]
                                   : [{ id: "chromium", receiver: "chromium" }]),
    ...(compare ? [{ id: "plain", receiver: "chromium", plainSender: true, plainAnswer: true, what: "plain addTrack, plain answer" },
                   { id: "shareOnly", receiver: "chromium", plainAnswer: true, what: "shareTo, plain answer" }] : []),
];

const bitrate = 256000;
const musicParameters = ["stereo=1", "sprop-stereo=1", "maxaveragebitrate=256000", "usedtx=0", "useinbandfec=1"];

// The parameters of a description's (first) Opus fmtp line, in the order written.
const opusFmtp = (sdp) =>
{
    const pt = /a=rtpmap:(\d+) opus\/48000/i.exec (sdp)?.[1];
    return (pt && new RegExp (`a=fmtp:${pt} (.*)\r\n`).exec (sdp)?.[1].split (";").map ((p) => p.trim())) ?? [];
};

// Helpers of every page: the tone measurement, and ICE gathering awaited (the descriptions are carried
// whole, with their candidates).
async function preparePage (page)
{
    await installMusicHelpers (page);
    await page.evaluate (() =>
    {
        window.gathered = (peer) => new Promise ((resolve, reject) =>
        {
            if (peer.iceGatheringState === "complete")
                return resolve();
            const timer = setTimeout (() => reject (new Error (`ICE gathering stuck at ${peer.iceGatheringState}`)), 10000);
            peer.addEventListener ("icegatheringstatechange", () =>
            {
                if (peer.iceGatheringState === "complete")
                {
                    clearTimeout (timer);
                    resolve();
                }
            });
        });
        return true;
    });
    return page;
}

// The sending page: a QuilloryBridge of the package, connected and playing.
async function openSender (browser, url)
{
    const page = await preparePage (await browser.newPage (url));
    await page.evaluate (async () =>
    {
        const { QuilloryBridge } = await import ("/web/quillory-bridge.js");
        window.bridge = new QuilloryBridge();
        window.shares = {};
        window.bridge.connect();
        return true;
    });
    await page.waitForFunction (() => window.bridge.stats.playedFrames > 9600, null, { timeout: 15000 });
    return page;
}

// The offer of a new share from the sending page: shareTo, or plain addTrack.
function offerFrom (page, id, plain = false)
{
    return page.evaluate (async ({ id, plain }) =>
    {
        const peer = new RTCPeerConnection();
        const bridge = window.bridge;
        const sender = plain ? peer.addTrack (bridge.mediaStream.getAudioTracks()[0], bridge.mediaStream) : bridge.shareTo (peer);
        const share = window.shares[id] = { peer, sender, negotiations: 0, stats: [] };
        await peer.setLocalDescription (await peer.createOffer());
        await window.gathered (peer);
        peer.addEventListener ("negotiationneeded", () => share.negotiations++);
        return peer.localDescription.sdp;
    }, { id, plain });
}

// The answer of a plain page in the other browser (musicSdp on it unless plain), which then records
// what arrives.
function answerFrom (page, offer, plain = false)
{
    return page.evaluate (async ({ offer, plain }) =>
    {
        const { musicSdp } = await import ("/web/quillory-bridge.js");
        const peer = new RTCPeerConnection();
        const context = new AudioContext ({ sampleRate: 48000 });
        const far = window.far = { peer, context, tracks: 0 };
        far.track = new Promise ((resolve) => peer.addEventListener ("track", (e) => { far.tracks++; resolve (e); }));
        await peer.setRemoteDescription ({ type: "offer", sdp: offer });
        const answer = await peer.createAnswer();
        await peer.setLocalDescription ({ type: "answer", sdp: plain ? answer.sdp : musicSdp (answer.sdp) });
        await window.gathered (peer);
        return peer.localDescription.sdp;
    }, { offer, plain });
}

function acceptAnswer (page, id, answer)
{
    return page.evaluate (async ({ id, answer }) =>
    {
        await window.shares[id].peer.setRemoteDescription ({ type: "answer", sdp: answer });
        return true;
    }, { id, answer });
}

// The far page records its track (Chromium hands a remote track to Web Audio only while a media element
// plays it: a muted one).
function startFarRecording (page)
{
    return page.evaluate (async () =>
    {
        const far = window.far;
        const e = await far.track;
        const stream = e.streams[0] ?? new MediaStream ([e.track]);
        far.element = new Audio();
        far.element.muted = true;
        far.element.srcObject = stream;
        far.element.play().catch (() => {});
        await far.context.resume();
        far.source = far.context.createMediaStreamSource (stream);
        far.recorder = await window.qvMusic.record (far.context, far.source);
        far.recordingSince = performance.now();
        return true;
    });
}

// Stops the far page's recording: the levels over the first whole tone stretch, and when its start was
// heard (performance.timeOrigin-based wall clock, ms), for the delay.
function farFigures (page, { tones, toneSeconds })
{
    return page.evaluate (async ({ tones, toneSeconds }) =>
    {
        const far = window.far;
        const recording = await far.recorder.stop();
        const wallSeconds = (performance.now() - far.recordingSince) / 1000;


        // The longest tone stretch that began and ended while recording; a dropout of the loaded machine
        // (up to half a second) inside it is counted, not taken for its end.
        const stretches = window.qvMusic.stretches (recording, { bridgeMs: 500 });
        const whole = stretches.filter ((s) => s.start > 0.05 && ! s.open && s.end - s.start > Math.min (3, toneSeconds - 0.5))
                               .sort ((a, b) => (b.end - b.start) - (a.end - a.start))[0];
        const sec = recording.channels[0].length / recording.rate;

        if (! whole)
            return { stretches, seconds: sec, wallSeconds };

        // The sending player's ratio moves a tone by up to 0.3 % while it catches up: the band is that wide.
        const levels = window.qvMusic.toneLevels (recording, tones, { from: whole.start + 1, to: whole.end - 0.5, searchHz: (hz) => Math.max (25, hz * 0.003) });

        // The first sample of the stretch above 0.05.
        const [left, right] = recording.channels;
        let onset = Math.max (0, Math.round ((whole.start - 0.05) * recording.rate));
        while (onset < left.length && Math.abs (left[onset]) < 0.05 && Math.abs (right[onset]) < 0.05)
            onset++;

        const heardWallMs = performance.timeOrigin + window.qvMusic.heardAt (recording, onset / recording.rate);
        const renderedWallMs = performance.timeOrigin + window.qvMusic.renderedAt (recording, onset / recording.rate);
        const stats = await far.peer.getStats();
        let inbound = null;
        stats.forEach ((r) => { if (r.type === "inbound-rtp" && r.kind === "audio") inbound = { packetsLost: r.packetsLost, jitterBufferDelay: r.jitterBufferDelay, emitted: r.jitterBufferEmittedCount }; });
        return { stretches, seconds: sec, wallSeconds, whole, levels, heardWallMs, renderedWallMs, inbound };
    }, { tones, toneSeconds });
}

// The sending page's figures of a share: bytes and packets sent at `from`..`to` (performance.now()).
function rateOver (samples, from, to)
{
    const at = (t, key) =>
    {
        const i = samples.findIndex ((s) => s.at >= t);
        if (i <= 0)
            return null;
        const [a, b] = [samples[i - 1], samples[i]];
        return a[key] + (b[key] - a[key]) * (t - a.at) / (b.at - a.at);
    };

    const bytes = [at (from, "bytesSent"), at (to, "bytesSent")];
    const packets = [at (from, "packetsSent"), at (to, "packetsSent")];

    if (bytes.includes (null) || packets.includes (null))
        return null;

    const seconds = (to - from) / 1000;
    return { bitsPerSecond: (bytes[1] - bytes[0]) * 8 / seconds, packetsPerSecond: (packets[1] - packets[0]) / seconds };
}

// Reads a block log: [first frame, wall clock ms] per block.
async function readBlockLog (file)
{
    return (await readFile (file, "utf8")).trim().split ("\n").map ((l) => l.split (" ").map (Number));
}

// The delay from the host's block to the far page's output, for a tone stretch starting at one of the
// file's loop starts (run frame k * period + onset): the one that makes sense (0..3 s).
function delayOf (blocks, heardWallMs, { periodFrames, onsetFrame, rate })
{
    const blockSize = blocks[1][0] - blocks[0][0];
    let best = null;

    for (let k = 0; ; ++k)
    {
        const frame = k * periodFrames + onsetFrame;
        const block = blocks[Math.floor (frame / blockSize)];

        if (! block)
            break;

        const delay = heardWallMs - (frame - block[0]) / rate * 1000 - block[1];

        if (delay > 0 && delay < 3000 && (best === null || delay < best))
            best = delay;
    }

    return best;
}

// A WHIP server of the test's own, on another origin than the page (with CORS, as a real one has it):
// `respond (entry, req, res)` answers each request but the preflight; `requests` lists them all as
// { method, path, auth, type, body, aborted }.
async function startWhipServer (respond)
{
    const requests = [];
    const server = createServer ((req, res) =>
    {
        let body = "";
        req.on ("data", (d) => { body += d; });
        req.on ("end", () =>
        {
            const entry = { method: req.method, path: req.url, auth: req.headers.authorization ?? null,
                            type: req.headers["content-type"] ?? null, body, aborted: false };
            requests.push (entry);
            res.setHeader ("Access-Control-Allow-Origin", "*");
            res.setHeader ("Access-Control-Allow-Headers", "Content-Type, Authorization");
            res.setHeader ("Access-Control-Allow-Methods", "POST, DELETE, OPTIONS");
            res.setHeader ("Access-Control-Expose-Headers", "Location");

            if (req.method === "OPTIONS")
                return res.writeHead (204).end();

            Promise.resolve (respond (entry, req, res)).catch ((e) => res.writeHead (500).end (String (e)));
        });
    });
    await new Promise ((r) => server.listen (0, "127.0.0.1", r));
    return { server, requests, base: `http://127.0.0.1:${server.address().port}/whip/` };
}

describe (`music between browsers, sent from ${title (browserName)}`, { skip }, () =>
{
    let dir, web, browsers = {}, music, band, musicOnset;

    before (async () =>
    {
        dir = await mkdtemp (path.join (tmpdir(), "qv-music-"));
        // The pages: an empty one at the root, the package's modules under /web/.
        const www = path.join (dir, "www");
        await (await import ("node:fs/promises")).mkdir (www);
        await writeFile (path.join (www, "index.html"), "<!doctype html><meta charset=utf-8><title>music</title>\n");
        await symlink (webRoot, path.join (www, "web"));
        web = await startWebServer (www);

        music = await writeMusicWav (path.join (dir, "music.wav"), { toneSeconds: 6, silenceSeconds: 2 });
        band = await writeMusicWav (path.join (dir, "band.wav"), { toneSeconds: 4, silenceSeconds: 0, tones: bandTones });

        // Where the tones cross 0.05 after the file's start (its fade-in), for the delay.
        const wav = await readFile (music.file);
        musicOnset = 0;
        while (Math.abs (wav.readIntLE (44 + 6 * musicOnset, 3)) < 0.05 * 8388607 && Math.abs (wav.readIntLE (47 + 6 * musicOnset, 3)) < 0.05 * 8388607)
            musicOnset++;

        const names = new Set ([browserName, ...pairs.map ((p) => p.receiver)]);
        // The sender's browser and one of each receiving browser; the same browser twice is two programs.
        const launched = await Promise.all ([
            launchBrowser ({ name: browserName }).then ((b) => { browsers.sender = b; }),
            ...[...names].map ((name) => launchBrowser ({ name }).then ((b) => { browsers[name] = b; })),
        ]);
        assert.ok (launched);
    });

    after (async () =>
    {
        for (const b of Object.values (browsers))
            await b.close();
        await web?.close();
        if (dir)
            await rm (dir, { recursive: true, force: true });
    });

    //==============================================================================================
    // One run carries the file to every receiver of this pass at once; each pair's test reads its figures.
    let directRun = null;

    function direct ()
    {
        directRun ??= (async () =>
        {
            const blockLog = path.join (dir, "blocks.txt");
            const host = await startHost (["--file", music.file, "--block-log", blockLog]);
            const pages = [];

            try
            {
                const sender = await openSender (browsers.sender, web.url);
                pages.push (sender);
                const far = {};

                for (const pair of pairs)
                {
                    const page = far[pair.id] = await preparePage (await browsers[pair.receiver].newPage (web.url));
                    pages.push (page);
                    const offer = await offerFrom (sender, pair.id, pair.plainSender);
                    const answer = await answerFrom (page, offer, pair.plainAnswer);
                    await acceptAnswer (sender, pair.id, answer);
                    await startFarRecording (page);
                }

                // The bridge's own stream, and each sender's counts ten times a second.
                await sender.evaluate (() =>
                {
                    window.bridgeRecording = window.qvMusic.recordBridge (window.bridge);
                    window.statsTimer = setInterval (async () =>
                    {
                        for (const share of Object.values (window.shares))
                        {
                            const at = performance.now();
                            const stats = await share.sender.getStats();
                            stats.forEach ((r) =>
                            {
                                if (r.type === "outbound-rtp")
                                    share.stats.push ({ at, bytesSent: r.bytesSent, packetsSent: r.packetsSent });
                            });
                        }
                    }, 100);
                    return true;
                });

                // Until the bridge's stream holds a whole tone stretch and the silence after it, with half a
                // second more for the far side's delay.
                const { toneSeconds, silenceSeconds } = music;
                await waitFor ("a whole tone stretch and its silence", () => sender.evaluate (({ toneSeconds, silenceSeconds }) =>
                {
                    const recording = window.bridgeRecording.peek();
                    const length = recording.channels[0].length / recording.rate;
                    return window.qvMusic.stretches (recording).some ((s) => s.start > 0.05 && ! s.open && length > s.end + silenceSeconds + 0.5);
                }, { toneSeconds, silenceSeconds }), { timeoutMs: 40000, intervalMs: 500 });

                const near = await sender.evaluate (async ({ tones, toneSeconds, silenceSeconds }) =>
                {
                    clearInterval (window.statsTimer);
                    const recording = await window.bridgeRecording.stop();
                    const stretches = window.qvMusic.stretches (recording);
                    const whole = stretches.find ((s) => s.start > 0.05 && ! s.open);
                    // The sending player's ratio moves a tone by up to 0.3 % while it catches up: the band is that wide.
                    const levels = window.qvMusic.toneLevels (recording, tones, { from: whole.start + 1, to: whole.end - 0.5, searchHz: (hz) => Math.max (25, hz * 0.003) });

                    // A frame of the bridge's stream to when it arrived.
                    const timeOf = (seconds) =>
                    {
                        const frame = seconds * recording.rate;
                        let a = recording.arrivals[0];
                        for (const b of recording.arrivals)
                            if (b.frame <= frame)
                                a = b;
                        return a.at + (frame - a.frame) / recording.rate * 1000;
                    };

                    const shares = {};

                    for (const [id, share] of Object.entries (window.shares))
                    {
                        const stats = await share.sender.getStats();
                        let codec = null, outbound = null;
                        stats.forEach ((r) => { if (r.type === "outbound-rtp") outbound = r; });
                        stats.forEach ((r) => { if (r.type === "codec" && outbound && r.id === outbound.codecId) codec = { mimeType: r.mimeType, channels: r.channels, sdpFmtpLine: r.sdpFmtpLine }; });
                        shares[id] = { stats: share.stats, codec, negotiations: share.negotiations,
                                       contentHint: share.sender.track?.contentHint,
                                       maxBitrate: share.sender.getParameters().encodings?.[0]?.maxBitrate ?? null };
                    }

                    return {
                        levels, whole, shares,
                        tones: { from: timeOf (whole.start), to: timeOf (whole.end) },
                        silence: { from: timeOf (whole.end), to: timeOf (whole.end + silenceSeconds) },
                    };
                }, { tones: musicTones, toneSeconds, silenceSeconds });

                const results = {};

                for (const pair of pairs)
                {
                    const farSide = await farFigures (far[pair.id], music);
                    const stats = near.shares[pair.id].stats;
                    results[pair.id] = {
                        ...pair, near, far: farSide, share: near.shares[pair.id],
                        sent: rateOver (stats, near.tones.from + 500, near.tones.from + 5500),
                        silent: rateOver (stats, near.silence.from + 300, near.silence.to - 300),
                    };
                }

                await host.stop();
                const blocks = await readBlockLog (blockLog);

                const file = { periodFrames: music.periodSeconds * music.rate, onsetFrame: musicOnset, rate: music.rate };

                for (const r of Object.values (results))
                    if (r.far.heardWallMs)
                    {
                        r.delayMs = delayOf (blocks, r.far.heardWallMs, file);
                        r.renderedMs = delayOf (blocks, r.far.renderedWallMs, file);
                    }

                return results;
            }
            finally
            {
                for (const page of pages)
                    await Promise.race ([page.close(), sleep (3000)]);
                await host.stop();
            }
        }) ();

        return directRun;
    }

    const db = (v) => Number.isFinite (v) ? v.toFixed (1) : String (v);
    const ms = (v) => Number.isFinite (v) ? `${v.toFixed (0)} ms` : "?";

    // The figures of one pair, printed whole, and the level of each tone against the bridge's.
    function report (r)
    {
        const name = `${title (browserName)} to ${title (r.receiver)}${r.what ? ` (${r.what})` : ""}`;
        assert.ok (r.far.levels, `${name}: no whole tone stretch arrived (stretches ${JSON.stringify (r.far.stretches)} in ${r.far.seconds} s recorded over ${r.far.wallSeconds} s)`);
        const tone = (levels, hz) => levels.find ((l) => l.hz === hz);
        const lines = [];

        for (const t of musicTones)
        {
            const [n, f] = [tone (r.near.levels, t.hz), tone (r.far.levels, t.hz)];
            lines.push (`${t.hz} Hz: left ${db (f.left.median)} (${db (n.left.median)}), right ${db (f.right.median)} (${db (n.right.median)}) dBFS`);
        }

        const left1k = tone (r.far.levels, 1000), right25 = tone (r.far.levels, 2500);
        const separation = Math.min (left1k.left.median - left1k.right.median, right25.right.median - right25.left.median);
        console.log (`${name}: ${lines.join ("; ")}; separation ${db (separation)} dB; `
                   + `${r.sent ? (r.sent.bitsPerSecond / 1000).toFixed (1) : "?"} kbit/s over 5 s of tones, `
                   + `${r.silent ? r.silent.packetsPerSecond.toFixed (1) : "?"} packets/s in silence; `
                   + `${JSON.stringify (r.share.codec)}, maxBitrate ${r.share.maxBitrate}, contentHint "${r.share.contentHint}"; `
                   + `delay from the host's block to the far output ${ms (r.delayMs)} (to the far page's graph ${ms (r.renderedMs)}); `
                   + `far inbound ${JSON.stringify (r.far.inbound)}, ${r.far.seconds.toFixed (1)} s recorded in ${r.far.wallSeconds.toFixed (1)} s; `
                   + `15 and 19 kHz by window ${[15000, 19000].map ((hz) => `${db (tone (r.far.levels, hz).left.min)}..${db (tone (r.far.levels, hz).left.max)}`).join (", ")} dBFS`);
        return { name, tone, separation };
    }

    for (const pair of pairs.filter ((p) => ! p.what))
    {
        it (`${title (browserName)} to ${title (pair.receiver)}: stereo 60 dB apart, 15 and 19 kHz kept, ${bitrate / 1000} kbit/s, no DTX`, async () =>
        {
            const r = (await direct())[pair.id];
            const { name, tone, separation } = report (r);

            assert.ok (separation >= 60, `${name}: the other channel's tone only ${db (separation)} dB down`);

            for (const [hz, limit] of [[15000, 1], [19000, 2]])
                for (const side of ["left", "right"])
                {
                    const d = tone (r.far.levels, hz)[side].median - tone (r.near.levels, hz)[side].median;
                    assert.ok (Math.abs (d) <= limit, `${name}: ${hz} Hz ${side} ${db (d)} dB off the bridge's stream`);
                }

            assert.ok (r.sent, `${name}: no counts of what was sent`);
            assert.ok (Math.abs (r.sent.bitsPerSecond - bitrate) <= 0.1 * bitrate, `${name}: ${(r.sent.bitsPerSecond / 1000).toFixed (1)} kbit/s`);
            assert.ok (r.silent && r.silent.packetsPerSecond >= 45 && r.silent.packetsPerSecond <= 55,
                       `${name}: ${r.silent?.packetsPerSecond.toFixed (1)} packets a second through silence`);
            assert.equal (r.share.contentHint, browserName === "firefox" ? undefined : "music", "contentHint where the browser has it");
            assert.equal (r.share.maxBitrate, bitrate);
            assert.equal (r.share.negotiations, 0, "no new negotiation");
        });
    }

    if (pairs.some ((p) => p.what))
    {
        it ("for comparison, without the far side asking for music: figures printed", async () =>
        {
            const results = await direct();
            for (const pair of pairs.filter ((p) => p.what))
                report (results[pair.id]);
        });
    }

    //==============================================================================================
    it ("keeps the band: 100 Hz to 20 kHz in mediaStream within 0.1 dB of the bridge's stream, the host's clock 1000 ppm fast and slow", async () =>
    {
        const failures = [];

        for (const speed of ["1.001", "0.999"])
        {
            const host = await startHost (["--file", band.file, "--speed", speed]);
            let page;

            try
            {
                page = await openSender (browsers.sender, web.url);
                // Let the player's ratio follow the clocks for a moment, then record both for 3 s.
                await sleep (1000);
                const result = await page.evaluate (async (tones) =>
                {
                    const bridge = window.bridge;
                    const context = bridge.audioContext;
                    const source = context.createMediaStreamSource (bridge.mediaStream);
                    const played = await window.qvMusic.record (context, source);
                    const own = window.qvMusic.recordBridge (bridge);
                    await new Promise ((r) => setTimeout (r, 3200));
                    const [a, b] = [await played.stop(), await own.stop()];
                    const stats = { ratio: bridge.stats.ratio, underruns: bridge.stats.underruns };
                    // 250 ms windows, each read on its own. The player's ratio moves a tone by up to
                    // 0.3 % while it catches up (1.002 seen at 1000 ppm): the search is that wide.
                    const options = { windowSeconds: 0.25, searchHz: (hz) => Math.max (25, hz * 0.003) };
                    const windows = (recording) => Array.from ({ length: 12 }, (_, k) =>
                        window.qvMusic.toneLevels (recording, tones, { ...options, from: 0.1 + k * 0.25, to: 0.35 + k * 0.25 }));
                    return { ...stats, played: windows (a), own: windows (b) };
                }, bandTones);

                // A window where the low tones (which any interpolation keeps) dip holds an underrun of
                // the loaded machine, not the band: it is left out and counted.
                const level = (w, hz, side) => w.find ((l) => l.hz === hz)[side].median;
                const whole = result.played.filter ((w) => [100, 1000].every ((hz) => ["left", "right"].every ((side) => Math.abs (level (w, hz, side) + 24) < 0.1)));
                const spread = {};

                for (const t of bandTones)
                    for (const side of ["left", "right"])
                    {
                        // The measurement itself: the bridge's stream reads as the file was written.
                        for (const w of result.own)
                            assert.ok (Math.abs (level (w, t.hz, side) - t.db) < 0.02,
                                       `the bridge's stream at ${t.hz} Hz reads ${db (level (w, t.hz, side))} dBFS, written at ${t.db}`);

                        for (const w of whole)
                        {
                            const d = level (w, t.hz, side) - t.db;
                            spread[t.hz] = [Math.min (spread[t.hz]?.[0] ?? d, d), Math.max (spread[t.hz]?.[1] ?? d, d)];
                        }
                    }

                for (const [hz, [lo, hi]] of Object.entries (spread))
                    if (lo < -0.1 || hi > 0.1)
                        failures.push (`--speed ${speed}: ${hz} Hz ${lo.toFixed (2)}..${hi.toFixed (2)} dB`);

                console.log (`the player's band with --speed ${speed} (ratio ${result.ratio.toFixed (5)}), mediaStream against the bridge's stream in `
                           + `${whole.length} of ${result.played.length} windows of 250 ms (the others held an underrun; ${result.underruns} in all): `
                           + Object.entries (spread).map (([hz, [lo, hi]]) => `${hz} Hz ${lo.toFixed (2)}..${hi.toFixed (2)} dB`).join (", "));
                if (whole.length < 6)
                    failures.push (`--speed ${speed}: only ${whole.length} windows without an underrun`);
            }
            finally
            {
                await page?.close();
                await host.stop();
            }
        }

        assert.deepEqual (failures, []);
    });

    //==============================================================================================
    it ("goes on sounding at the far side within 1 s of a rate change, without a new negotiation", async () =>
    {
        // A steady sine, so that any gap shows; the host switches from 44.1 to 48 kHz after 7 s.
        const host = await startHost (["--signal", "sine:997:-12", "--rate", "44100", "--rate-change", "7:48000"]);
        let sender, far;

        try
        {
            sender = await openSender (browsers.sender, web.url);
            far = await preparePage (await browsers.chromium.newPage (web.url));
            const offer = await offerFrom (sender, "rate");
            await acceptAnswer (sender, "rate", await answerFrom (far, offer));
            await startFarRecording (far);
            await sender.evaluate (() =>
            {
                window.firstTrack = window.shares.rate.sender.track;
                window.bridge.addEventListener ("mediastream", () => { window.newStreamAt = performance.now(); }, { once: true });
                // The bridge's own stream: its longest pause, and when the new context first played.
                window.rateTimes = { lastAudio: null, longestPauseMs: 0 };
                window.bridge.addEventListener ("audio", () =>
                {
                    const now = performance.now(), t = window.rateTimes;
                    if (t.lastAudio !== null)
                        t.longestPauseMs = Math.max (t.longestPauseMs, now - t.lastAudio);
                    t.lastAudio = now;
                });
                window.bridge.addEventListener ("stats", (e) =>
                {
                    if (window.newStreamAt !== undefined && window.rateTimes.playing === undefined && e.detail.contextRate === 48000 && e.detail.playedFrames > 0)
                        window.rateTimes.playing = performance.now() - window.newStreamAt;
                });
                return true;
            });

            await sender.waitForFunction (() => window.bridge.audioContext?.sampleRate === 48000 && window.newStreamAt !== undefined,
                                          null, { timeout: 20000 });
            await sleep (2500);

            const near = await sender.evaluate (() => ({
                changed: window.shares.rate.sender.track !== window.firstTrack,
                sameAsStream: window.shares.rate.sender.track === window.bridge.mediaStream.getAudioTracks()[0],
                contentHint: window.shares.rate.sender.track.contentHint,
                negotiations: window.shares.rate.negotiations,
                signaling: window.shares.rate.peer.signalingState,
                bridgePauseMs: window.rateTimes.longestPauseMs,
                playingAfterMs: window.rateTimes.playing,
            }));

            // The far side's longest stretch without the sine, in 10 ms blocks.
            const farSide = await far.evaluate (async () =>
            {
                const recording = await window.far.recorder.stop();
                const [left] = recording.channels;
                const block = Math.round (recording.rate / 100);
                let longest = 0, run = 0, loud = 0;

                for (let i = 0; i + block <= left.length; i += block)
                {
                    let p = 0;
                    for (let j = i; j < i + block; ++j)
                        p += left[j] * left[j];
                    const on = 10 * Math.log10 (p / block + 1e-20) > -30;
                    loud += on ? 1 : 0;
                    run = on ? 0 : run + 1;
                    longest = Math.max (longest, run);
                }

                return { gapMs: longest * 10, loudMs: loud * 10, seconds: left.length / recording.rate, tracks: window.far.tracks };
            });

            console.log (`rate change during a share: the far side was silent for ${farSide.gapMs} ms at most, sounding for ${farSide.loudMs} ms of ${farSide.seconds.toFixed (1)} s; `
                       + `the bridge's stream paused for ${near.bridgePauseMs.toFixed (0)} ms at most, the new player played ${near.playingAfterMs?.toFixed (0)} ms after the new stream`);
            assert.ok (near.changed && near.sameAsStream, "the sender carries the new stream's track");
            assert.equal (near.contentHint, browserName === "firefox" ? undefined : "music", "contentHint where the browser has it");
            assert.equal (near.negotiations, 0, "no new negotiation");
            assert.equal (near.signaling, "stable");
            assert.equal (farSide.tracks, 1, "no new track at the far side");
            assert.ok (farSide.gapMs <= 1000, `the far side was silent for ${farSide.gapMs} ms`);
            assert.ok (farSide.loudMs > 3000, `the far side sounded for ${farSide.loudMs} ms only`);
        }
        finally
        {
            await far?.close();
            await sender?.close();
            await host.stop();
        }
    });

    //==============================================================================================
    it ("fails clearly against a WHIP server that refuses, never answers or answers no SDP, and leaves nothing open", async () =>
    {
        const held = [];
        const { server, requests, base } = await startWhipServer ((entry, req, res) =>
        {
            const answers = {
                "/whip/401": [401, "text/plain", "token not accepted"],
                "/whip/404": [404, "text/plain", "no endpoint named 404"],
                "/whip/500": [500, "text/plain", "could not gather candidates"],
                "/whip/html": [201, "text/html", "<!doctype html><p>Welcome to the server</p>"],
            };

            if (req.url === "/whip/hang" && req.method === "POST")
            {
                held.push (res);
                res.on ("close", () => { entry.aborted = ! res.writableEnded; });
                return;
            }

            const answer = answers[req.url];

            if (req.method === "POST" && answer)
            {
                if (answer[0] === 201)
                    res.setHeader ("Location", "../resource/html");
                return res.writeHead (answer[0], { "Content-Type": answer[1] }).end (answer[2]);
            }

            res.writeHead (req.method === "DELETE" ? 200 : 405).end();
        });
        const host = await startHost (["--signal", "sine:997:-12"]);
        let page;

        try
        {
            page = await openSender (browsers.sender, web.url);
            const cases = [
                // endpoint  timeoutMs  the message says                                            status
                ["401",      5000,      /WHIP: .*\/whip\/401 answered 401( Unauthorized)?: token not accepted/,          401],
                ["404",      5000,      /WHIP: .*\/whip\/404 answered 404( Not Found)?: no endpoint named 404/,         404],
                ["500",      5000,      /WHIP: .*\/whip\/500 answered 500( Internal Server Error)?: could not gather candidates/, 500],
                ["hang",     1500,      /WHIP: no answer from .*\/whip\/hang within 1500 ms/,                            undefined],
                ["html",     5000,      /WHIP: the answer of .*\/whip\/html is not SDP \(text\/html: "<!doctype html>/,  201],
            ];

            for (const [name, timeoutMs, message, status] of cases)
            {
                const outcome = await page.evaluate (async ({ url, timeoutMs }) =>
                {
                    // Every peer connection the call makes, to see that it is closed afterwards.
                    const made = [];
                    const Original = window.RTCPeerConnection;
                    window.RTCPeerConnection = function (...args) { const p = new Original (...args); made.push (p); return p; };
                    const started = performance.now();

                    try
                    {
                        await window.bridge.publishWhip (url, { token: "t0k3n", timeoutMs });
                        return { resolved: true };
                    }
                    catch (e)
                    {
                        return { message: e.message, status: e.status, ms: performance.now() - started,
                                 peers: made.map ((p) => p.signalingState) };
                    }
                    finally
                    {
                        window.RTCPeerConnection = Original;
                    }
                }, { url: base + name, timeoutMs });

                assert.ok (! outcome.resolved, `${name}: resolved`);
                assert.match (outcome.message, message, name);
                assert.equal (outcome.status, status, name);
                assert.deepEqual (outcome.peers, ["closed"], `${name}: the peer connection is closed`);
                assert.ok (outcome.ms < timeoutMs + 1000, `${name}: took ${outcome.ms.toFixed (0)} ms`);
            }

            // What the server saw: SDP offers with their candidates and the music parameters, the token; the
            // request that got no answer aborted; the resource the bad answer named deleted.
            await waitFor ("the held request to close", () => requests.find ((r) => r.method === "POST" && r.path === "/whip/hang")?.aborted, { timeoutMs: 3000 });
            const posts = requests.filter ((r) => r.method === "POST");
            assert.equal (posts.length, cases.length);

            for (const post of posts)
            {
                assert.equal (post.type, "application/sdp");
                assert.equal (post.auth, "Bearer t0k3n");
                assert.match (post.body, /^v=0\r\n/);
                assert.match (post.body, /\r\na=candidate:/, "ICE gathered before the POST");
                for (const p of musicParameters)
                    assert.ok (opusFmtp (post.body).includes (p), `${p} in the offer POSTed`);
                assert.match (post.body, /a=sendonly/);
            }

            await waitFor ("the DELETE of the resource named with the bad answer",
                           () => requests.some ((r) => r.method === "DELETE" && r.path === "/resource/html"), { timeoutMs: 3000 });
            assert.equal (requests.filter ((r) => r.method === "DELETE").length, 1);
        }
        finally
        {
            for (const res of held)
                res.destroy();
            server.closeAllConnections();
            await new Promise ((r) => server.close (r));
            await page?.close();
            await host.stop();
        }
    });
    //==============================================================================================
    it ("publishes to a WHIP server: the answer made to ask for music, the far side hears it, stop () ends the session once", async () =>
    {
        // The server's answers come from a page in Chromium, as they are (no music parameters in them).
        let far;
        const { server, requests, base } = await startWhipServer (async (entry, req, res) =>
        {
            if (req.method === "POST" && req.url === "/whip/endpoint")
            {
                const answer = await answerFrom (far, entry.body, true);
                return res.writeHead (201, { "Content-Type": "application/sdp", Location: "resource/1" }).end (answer);
            }

            res.writeHead (req.method === "DELETE" && req.url === "/whip/resource/1" ? 200 : 404).end();
        });
        const host = await startHost (["--signal", "sine:997:-12"]);
        let page;

        try
        {
            far = await preparePage (await browsers.chromium.newPage (web.url));
            page = await openSender (browsers.sender, web.url);
            const published = await page.evaluate (async (url) =>
            {
                const session = window.whip = await window.bridge.publishWhip (url, { token: "t0k3n" });
                return { resource: session.resource, signaling: session.peer.signalingState, remote: session.peer.remoteDescription.sdp,
                         hint: session.sender.track?.contentHint, maxBitrate: session.sender.getParameters().encodings?.[0]?.maxBitrate };
            }, base + "endpoint");

            assert.equal (published.resource, base + "resource/1", "Location resolved against the endpoint");
            assert.equal (published.signaling, "stable");
            // (Chromium writes the parameters back in its own order.)
            // (Firefox writes back only the parameters it knows: not sprop-stereo nor usedtx.)
            for (const p of browserName === "firefox" ? ["stereo=1", "maxaveragebitrate=256000"] : musicParameters)
                assert.ok (opusFmtp (published.remote).includes (p), `${p} in the answer as applied: ${opusFmtp (published.remote).join (";")}`);
            assert.equal (published.hint, browserName === "firefox" ? undefined : "music", "contentHint where the browser has it");
            assert.equal (published.maxBitrate, bitrate);

            // The far side hears the sine.
            await startFarRecording (far);
            await sleep (2500);
            const heard = await far.evaluate (async () =>
            {
                const recording = await window.far.recorder.stop();
                return window.qvMusic.toneLevels (recording, [{ hz: 997 }], { from: 1, to: 2.5 })[0];
            });
            assert.ok (Math.abs (heard.left.median + 12) < 1 && Math.abs (heard.right.median + 12) < 1,
                       `the far side hears the sine at ${db (heard.left.median)} / ${db (heard.right.median)} dBFS`);

            const stopped = await page.evaluate (async () =>
            {
                await Promise.all ([window.whip.stop(), window.whip.stop()]);
                await window.whip.stop();
                return { signaling: window.whip.peer.signalingState, connection: window.whip.peer.connectionState };
            });

            assert.deepEqual (stopped, { signaling: "closed", connection: "closed" });
            const deletes = requests.filter ((r) => r.method === "DELETE");
            assert.deepEqual (deletes.map ((r) => [r.path, r.auth]), [["/whip/resource/1", "Bearer t0k3n"]]);
        }
        finally
        {
            server.closeAllConnections();
            await new Promise ((r) => server.close (r));
            await far?.close();
            await page?.close();
            await host.stop();
        }
    });
});
