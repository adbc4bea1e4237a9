// Sharing at music quality. musicSdp: the receiving side's description made to ask for music (stereo Opus
// at a music bit rate, no DTX), on descriptions as Chromium 156 and Firefox ESR 153 write them (fixtures/:
// an offer with a sending and a receiving audio section, a video section and a data channel, and the
// other browser's answer to it), and on small ones that show a single case. shareTo and publishWhip:
// what they refuse before touching a peer connection (the rest runs in the browsers: tests/e2e/music.test.mjs).

import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { musicSdp, QuilloryBridge } from "../../web/quillory-bridge.js";

const fixture = (name) => readFileSync (new URL (`./fixtures/${name}.sdp`, import.meta.url), "utf8");

// The Opus fmtp parameters of each audio section, as [name, value] in their order.
function opusParameters (sdp)
{
    const sections = sdp.split (/\r?\n(?=m=)/).slice (1).filter ((s) => s.startsWith ("m=audio"));

    return sections.map ((section) =>
    {
        const pt = /a=rtpmap:(\d+) opus\/48000/i.exec (section)?.[1];
        const fmtp = pt && new RegExp (`^a=fmtp:${pt} (.*)$`, "m").exec (section)?.[1];
        return fmtp ? fmtp.split (";").map ((p) => p.trim().split ("=")) : null;
    });
}

const music = { stereo: "1", "sprop-stereo": "1", maxaveragebitrate: "256000", usedtx: "0", useinbandfec: "1" };

test ("declares music in every audio section of the browsers' own offers and answers, and changes nothing else", () =>
{
    const cases = [
        // fixture            audio sections  the other parameters kept, in order
        ["chromium-offer",    2,              [["minptime", "10"]]],
        ["chromium-answer",   2,              [["minptime", "10"]]],
        ["firefox-offer",     2,              [["maxplaybackrate", "48000"]]],
        ["firefox-answer",    2,              [["maxplaybackrate", "48000"]]],
    ];

    for (const [name, sections, kept] of cases)
    {
        const before = fixture (name);
        const after = musicSdp (before);
        const params = opusParameters (after);
        assert.equal (params.length, sections, name);

        for (const p of params)
        {
            const map = new Map (p);
            assert.equal (map.size, p.length, `${name}: a parameter twice in ${p.join (";")}`);
            for (const [k, v] of Object.entries (music))
                assert.equal (map.get (k), v, `${name}: ${k} in ${p.join (";")}`);

            const others = p.filter (([k]) => ! (k in music));
            assert.deepEqual (others, kept, name);
        }

        // Line for line the same but for the Opus fmtp lines; CRLF throughout, as before.
        const a = before.split ("\r\n"), b = after.split ("\r\n");
        assert.equal (b.length, a.length, name);
        assert.ok (! /[^\r]\n/.test (after), `${name}: a bare LF`);
        assert.ok (after.endsWith ("\r\n"), name);
        const changed = b.map ((line, i) => line !== a[i] ? a[i] : null).filter ((l) => l !== null);
        assert.equal (changed.length, sections, `${name}: changed ${changed.join (" | ")}`);
        assert.ok (changed.every ((l) => /^a=fmtp:\d+ /.test (l)), name);

        // Once is enough: a second pass changes nothing.
        assert.equal (musicSdp (after), after, name);
    }
});

test ("takes the bit rate asked for, replacing one the description had", () =>
{
    const sdp = "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n"
              + "a=fmtp:111 maxaveragebitrate=64000;usedtx=1;stereo=0;cbr=1\r\n";
    assert.equal (musicSdp (sdp, { bitrate: 128000 }),
                  "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n"
                + "a=fmtp:111 maxaveragebitrate=128000;usedtx=0;stereo=1;cbr=1;sprop-stereo=1;useinbandfec=1\r\n");
});

test ("small descriptions: a missing fmtp line, line ends, codecs that are not Opus", () =>
{
    const m = "stereo=1;sprop-stereo=1;maxaveragebitrate=256000;usedtx=0;useinbandfec=1";
    const cases = [
        ["an Opus rtpmap without fmtp gets one right after it",
         "v=0\r\nm=audio 9 RTP/AVP 96 0\r\na=rtpmap:96 opus/48000/2\r\na=rtpmap:0 PCMU/8000\r\n",
         `v=0\r\nm=audio 9 RTP/AVP 96 0\r\na=rtpmap:96 opus/48000/2\r\na=fmtp:96 ${m}\r\na=rtpmap:0 PCMU/8000\r\n`],
        ["the rtpmap is the last line, without a line end",
         "v=0\r\nm=audio 9 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2",
         `v=0\r\nm=audio 9 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\na=fmtp:96 ${m}`],
        ["LF line ends stay LF",
         "v=0\nm=audio 9 RTP/AVP 111\na=rtpmap:111 opus/48000/2\na=fmtp:111 minptime=10\n",
         `v=0\nm=audio 9 RTP/AVP 111\na=rtpmap:111 opus/48000/2\na=fmtp:111 minptime=10;${m}\n`],
        ["an fmtp line without parameters",
         "v=0\r\nm=audio 9 RTP/AVP 111\r\na=rtpmap:111 OPUS/48000/2\r\na=fmtp:111\r\n",
         `v=0\r\nm=audio 9 RTP/AVP 111\r\na=rtpmap:111 OPUS/48000/2\r\na=fmtp:111 ${m}\r\n`],
        ["parameters spaced after the semicolons keep their spacing",
         "v=0\r\nm=audio 9 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10; useinbandfec=0\r\n",
         "v=0\r\nm=audio 9 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10; useinbandfec=1; stereo=1; "
         + "sprop-stereo=1; maxaveragebitrate=256000; usedtx=0\r\n"],
        // The same payload type number means another codec in another section; RED names Opus in its
        // fmtp but is not Opus; multiopus is not Opus either.
        ["each section by its own payload types; RED and multiopus left alone",
         "v=0\r\nm=audio 9 RTP/AVP 111 63 112\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10\r\n"
         + "a=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\na=rtpmap:112 multiopus/48000/6\r\na=fmtp:112 channel_mapping=0,4,1,2,3,5\r\n"
         + "m=video 9 RTP/AVP 111\r\na=rtpmap:111 VP8/90000\r\na=fmtp:111 max-fs=12288\r\n",
         `v=0\r\nm=audio 9 RTP/AVP 111 63 112\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;${m}\r\n`
         + "a=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\na=rtpmap:112 multiopus/48000/6\r\na=fmtp:112 channel_mapping=0,4,1,2,3,5\r\n"
         + "m=video 9 RTP/AVP 111\r\na=rtpmap:111 VP8/90000\r\na=fmtp:111 max-fs=12288\r\n"],
    ];

    for (const [what, input, expected] of cases)
        assert.equal (musicSdp (input), expected, what);
});

test ("a description without Opus comes back as it was", () =>
{
    const cases = [
        "v=0\r\nm=audio 9 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n",
        "v=0\nm=video 9 RTP/AVP 96\na=rtpmap:96 VP8/90000\na=fmtp:96 max-fs=12288\n",
        "v=0\r\ns=-\r\n",
        "",
        "not a description at all\n",
    ];

    for (const sdp of cases)
        assert.equal (musicSdp (sdp), sdp);
});

test ("refuses what is not a description or not a bit rate", () =>
{
    for (const sdp of [undefined, null, 42, { sdp: "v=0" }])
        assert.throws (() => musicSdp (sdp), TypeError, String (sdp));

    for (const bitrate of [0, 5999, 510001, 1.5, NaN, Infinity, "256000", null])
        assert.throws (() => musicSdp ("v=0\r\n", { bitrate }), RangeError, String (bitrate));

    for (const bitrate of [6000, 510000])
        assert.match (musicSdp ("v=0\r\nm=audio 9 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n", { bitrate }),
                      new RegExp (`maxaveragebitrate=${bitrate};`));
});

test ("shareTo and publishWhip refuse what is not a peer connection, a bit rate, a time or a URL", async () =>
{
    const bridge = new QuilloryBridge();
    // Enough of a peer connection to get past the first check; the bit rate is refused before it is used.
    const peer = { addTransceiver () { throw new Error ("used"); }, getTransceivers: () => [], signalingState: "stable" };

    for (const notPeer of [undefined, null, {}, "peer"])
        assert.throws (() => bridge.shareTo (notPeer), TypeError, String (notPeer));

    for (const bitrate of [0, 600000, "256k"])
        assert.throws (() => bridge.shareTo (peer, { bitrate }), RangeError, String (bitrate));

    assert.throws (() => bridge.shareTo ({ ...peer, signalingState: "closed" }), /closed/);

    const cases = [
        // url                       options                 rejects with
        ["http://127.0.0.1:9/whip",  { bitrate: 1 },         RangeError],
        ["http://127.0.0.1:9/whip",  { timeoutMs: 0 },       RangeError],
        ["http://127.0.0.1:9/whip",  { timeoutMs: "soon" },  RangeError],
        ["not a url",                {},                     TypeError],
        // Node has no RTCPeerConnection: a clear rejection, not a crash.
        ["http://127.0.0.1:9/whip",  {},                     /no RTCPeerConnection/],
    ];

    for (const [url, options, expected] of cases)
        await assert.rejects (bridge.publishWhip (url, options), expected, `${url} ${JSON.stringify (options)}`);
});
