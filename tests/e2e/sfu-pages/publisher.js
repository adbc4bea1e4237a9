// A plain WHIP publisher, without the client package (sfu.test.mjs with QV_SFU_PUBLISHER=plain, and
// publisher.html for the SFU path alone): RTCPeerConnection, the offer POSTed once ICE is
// gathered, the answer given the receiving side's music declaration before it is applied. It checks the
// SFU path on its own (publisher.html, with oscillators) and stands in where a page publishes a stream of
// its own. window.plainWhip:
//   toneStream (tones)                 a stereo MediaStream of oscillators: [{ hz, db, channel }]
//   publish (url, { stream, token, bitrate })
//                                      -> { peer, sender, resource, stop () }, as the client's publishWhip
"use strict";

window.plainWhip = {
    toneStream (tones)
    {
        const context = new AudioContext ({ sampleRate: 48000 });
        const destination = context.createMediaStreamDestination();
        destination.channelCount = 2;
        const merger = context.createChannelMerger (2);
        merger.connect (destination);

        for (const tone of tones)
        {
            const oscillator = new OscillatorNode (context, { frequency: tone.hz });
            const gain = new GainNode (context, { gain: Math.pow (10, tone.db / 20) });
            oscillator.connect (gain);

            if (tone.channel !== "right")
                gain.connect (merger, 0, 0);
            if (tone.channel !== "left")
                gain.connect (merger, 0, 1);

            oscillator.start();
        }

        this.context = context;
        return destination.stream;
    },

    // Opus stereo at the asked rate, FEC, no DTX: what the receiving side declares for music.
    music (sdp, bitrate)
    {
        const pt = /^a=rtpmap:(\d+) opus\/48000\/2/mi.exec (sdp)?.[1];

        if (! pt)
            return sdp;

        const ours = { stereo: "1", "sprop-stereo": "1", maxaveragebitrate: String (bitrate), usedtx: "0", useinbandfec: "1" };
        const fmtp = new RegExp (`^a=fmtp:${pt} ?(.*?)(\\r?)$`, "m");
        const found = fmtp.exec (sdp);
        const params = new Map ((found?.[1] ?? "").split (";").filter ((p) => p.includes ("="))
                                    .map ((p) => p.trim().split ("=")));

        for (const [k, v] of Object.entries (ours))
            params.set (k, v);

        const line = `a=fmtp:${pt} ${[...params].map (([k, v]) => `${k}=${v}`).join (";")}`;
        return found ? sdp.replace (fmtp, line + found[2])
                     : sdp.replace (new RegExp (`^(a=rtpmap:${pt} .*\\r?\\n)`, "m"), `$1${line}\r\n`);
    },

    async publish (url, { stream, token, bitrate = 256000 })
    {
        const pc = new RTCPeerConnection ({ iceServers: [] });
        const track = stream.getAudioTracks()[0];
        track.contentHint = "music";
        const { sender } = pc.addTransceiver (track, { direction: "sendonly", streams: [stream],
                                                       sendEncodings: [{ maxBitrate: bitrate }] });
        await pc.setLocalDescription();
        await new Promise ((resolve) =>
        {
            const check = () => pc.iceGatheringState === "complete" && resolve();
            pc.addEventListener ("icegatheringstatechange", check);
            check();
        });

        const headers = { "content-type": "application/sdp" };
        if (token)
            headers.authorization = `Bearer ${token}`;

        const response = await fetch (url, { method: "POST", headers, body: pc.localDescription.sdp });
        const text = await response.text();

        if (response.status !== 201)
        {
            pc.close();
            throw new Error (`WHIP POST: ${response.status} ${text}`);
        }

        const resource = new URL (response.headers.get ("location"), url).href;
        await pc.setRemoteDescription ({ type: "answer", sdp: this.music (text, bitrate) });

        return {
            peer: pc, sender, resource,
            stop: async () =>
            {
                pc.close();
                await fetch (resource, { method: "DELETE", headers: token ? { authorization: `Bearer ${token}` } : {} });
            },
        };
    },
};
