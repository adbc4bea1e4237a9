// Sharing the DAW's audio at music quality: stereo, full band, Opus at a music bit rate.
//
// WebRTC sends Opus in mono at about 32 kbit/s unless the RECEIVING side's description asks for more:
// the encoder follows the Opus parameters of the description that the far side set as its own (its
// answer, or its offer when it calls). So:
//   musicSdp (sdp)            the receiving side declares stereo, the bit rate, no DTX and in-band FEC
//   shareTo (bridge, peer)    the sending side adds the DAW's audio for music: Opus first, the encoding's
//                             maxBitrate, contentHint "music", and a new track after a rate change
//   publishWhip (bridge, url) the same to a WHIP server (RFC 9725), one POST and one DELETE

/** The Opus bit rate these calls ask for unless told otherwise (bits a second). */
export const MUSIC_BITRATE = 256000;

// The Opus parameters a receiving side sets to hear music (RFC 7587 section 7), in this order when new.
const musicParameters = (bitrate) => [
    ["stereo", "1"],
    ["sprop-stereo", "1"],
    ["maxaveragebitrate", String (bitrate)],
    ["usedtx", "0"],
    ["useinbandfec", "1"],
];

// RFC 7587: maxaveragebitrate is 6000 to 510000.
function checkBitrate (bitrate)
{
    if (typeof bitrate !== "number" || ! Number.isInteger (bitrate) || bitrate < 6000 || bitrate > 510000)
        throw new RangeError (`bitrate is ${String (bitrate)}: a whole number of bits a second from 6000 to 510000`);

    return bitrate;
}

/**
 * The description `sdp` with each Opus payload type's fmtp declaring music: stereo=1, sprop-stereo=1,
 * maxaveragebitrate (options.bitrate, default 256000), usedtx=0, useinbandfec=1. The Opus line's other
 * parameters stay as they are and in their order; an Opus payload type without an fmtp line gets one
 * after its rtpmap. Every other line, codec and line end is left alone; a description without Opus comes
 * back as it is. Every audio section is handled.
 */
export function musicSdp (sdp, { bitrate = MUSIC_BITRATE } = {})
{
    if (typeof sdp !== "string")
        throw new TypeError (`musicSdp takes a session description's text, not ${sdp === null ? "null" : typeof sdp}`);

    checkBitrate (bitrate);

    // [line, end, line, end, ..., last]: each line keeps its own line end.
    const parts = sdp.split (/(\r?\n)/);
    const lines = [];

    for (let i = 0; i < parts.length; i += 2)
        lines.push ({ text: parts[i], end: parts[i + 1] ?? "" });

    // The media sections: from one m= line to the next (the session part before the first has no codecs).
    const sections = [];
    lines.forEach ((line, i) =>
    {
        if (line.text.startsWith ("m="))
            sections.push ({ start: i, end: lines.length });
    });
    sections.forEach ((s, k) => { if (k + 1 < sections.length) s.end = sections[k + 1].start; });

    let changed = false;
    const inserts = [];   // { after (line index), text, end }

    for (const section of sections)
    {
        const opus = new Map();   // payload type -> index of its rtpmap line

        for (let i = section.start; i < section.end; ++i)
        {
            const m = /^a=rtpmap:(\d+)\s+opus\/48000(\/\d+)?\s*$/i.exec (lines[i].text);
            if (m)
                opus.set (m[1], i);
        }

        const withFmtp = new Set();

        for (let i = section.start; i < section.end; ++i)
        {
            const m = /^a=fmtp:(\d+)(?:\s+(.*))?$/.exec (lines[i].text);

            if (! m || ! opus.has (m[1]))
                continue;

            withFmtp.add (m[1]);
            lines[i].text = `a=fmtp:${m[1]} ${withMusic (m[2] ?? "", bitrate)}`;
            changed = true;
        }

        for (const [pt, at] of opus)
            if (! withFmtp.has (pt))
                inserts.push ({ after: at, text: `a=fmtp:${pt} ${withMusic ("", bitrate)}`, end: lines[at].end || "\r\n" });
    }

    if (! changed && inserts.length === 0)
        return sdp;

    // From the last up, so that the indices before stay right.
    for (const insert of inserts.sort ((a, b) => b.after - a.after))
    {
        const rtpmap = lines[insert.after];

        // An rtpmap that ended the text without a line end gets one before the new line.
        if (rtpmap.end === "")
            rtpmap.end = insert.end;

        lines.splice (insert.after + 1, 0, { text: insert.text, end: insert.after + 1 === lines.length ? "" : insert.end });
    }

    return lines.map ((l) => l.text + l.end).join ("");
}

// An fmtp line's parameters ("minptime=10;useinbandfec=1") with the music ones set: those it has are given
// the music value where they stand, the others added at the end.
function withMusic (text, bitrate)
{
    const separator = /;\s/.test (text) ? "; " : ";";
    const params = text.split (";").map ((p) => p.trim()).filter ((p) => p !== "").map ((p) =>
    {
        const eq = p.indexOf ("=");
        return eq < 0 ? [p, null] : [p.slice (0, eq).trim(), p.slice (eq + 1).trim()];
    });

    for (const [name, value] of musicParameters (bitrate))
    {
        const found = params.find (([n]) => n.toLowerCase() === name);

        if (found)
            found[1] = value;
        else
            params.push ([name, value]);
    }

    return params.map (([n, v]) => v === null ? n : `${n}=${v}`).join (separator);
}

//==================================================================================================
/**
 * Adds the bridge's audio to `peer` for music and returns { sender, transceiver, unfollow }. The track
 * (the current `mediaStream`'s, or none yet: then it comes with the first) is sent with Opus first where
 * the browser lets the codecs be ordered, the encoding's maxBitrate at options.bitrate, and contentHint
 * "music". Each later `mediastream` of the bridge (a new rate) replaces the track on the same sender: no
 * new negotiation. That stops with unfollow(), once the peer is closed, or once the sender carries a track
 * the bridge did not give it (the app replaced or removed it).
 */
export function shareTo (bridge, peer, { bitrate = MUSIC_BITRATE, direction = "sendrecv" } = {})
{
    if (! peer || typeof peer.addTransceiver !== "function" || typeof peer.getTransceivers !== "function")
        throw new TypeError ("shareTo takes an RTCPeerConnection");

    checkBitrate (bitrate);

    if (peer.signalingState === "closed")
        throw new Error ("shareTo: the peer connection is closed");

    const audioTrack = (stream) => stream?.getAudioTracks?.()[0] ?? null;
    const forMusic = (track) =>
    {
        if (track && "contentHint" in track)
            track.contentHint = "music";
        return track;
    };

    // One stream of its own names the track at the far side (its `track` event's streams[0]), the same
    // across the bridge's streams.
    const carrier = typeof MediaStream === "function" ? new MediaStream() : null;
    const streams = carrier ? [carrier] : [];
    let current = forMusic (audioTrack (bridge.mediaStream));
    let transceiver;

    if (current)
    {
        // addTrack takes over a transceiver that a far offer made, where one is free.
        const sender = peer.addTrack (current, ...streams);
        transceiver = peer.getTransceivers().find ((t) => t.sender === sender);

        if (direction !== "sendrecv" && transceiver && transceiver.direction === "sendrecv")
            transceiver.direction = direction;
    }
    else
    {
        transceiver = peer.addTransceiver ("audio", { direction, streams });
    }

    const sender = transceiver.sender;
    preferOpus (transceiver);
    setMaxBitrate (sender, bitrate);

    let following = true;
    const unfollow = () =>
    {
        if (! following)
            return;

        following = false;
        bridge.removeEventListener ("mediastream", onStream);
        peer.removeEventListener?.("connectionstatechange", onState);
    };

    // The tracks given to the sender, and the last one it took: a track it carries that is none of them,
    // or none where it had one, is the app's doing.
    const given = new WeakSet();
    let settled = current;
    if (current)
        given.add (current);

    const ended = () => peer.signalingState === "closed" || peer.connectionState === "closed"
                     || transceiver.stopped === true || transceiver.currentDirection === "stopped"
                     || (sender.track ? ! given.has (sender.track) : settled !== null);

    function onStream (e)
    {
        if (ended())
        {
            unfollow();
            return;
        }

        const next = forMusic (audioTrack (e.detail?.stream));

        if (! next || next === current)
            return;

        current = next;
        given.add (next);
        sender.replaceTrack (next).then (() => { settled = next; }, () =>
        {
            // The transceiver stopped meanwhile: nothing more to follow.
            unfollow();
        });
    }

    function onState ()
    {
        if (peer.connectionState === "closed")
            unfollow();
    }

    bridge.addEventListener ("mediastream", onStream);
    peer.addEventListener?.("connectionstatechange", onState);
    return { sender, transceiver, unfollow };
}

// Opus first, the other codecs after it in the browser's order (a far side without Opus still finds one).
function preferOpus (transceiver)
{
    if (typeof transceiver.setCodecPreferences !== "function" || typeof RTCRtpReceiver === "undefined"
        || typeof RTCRtpReceiver.getCapabilities !== "function")
        return;

    try
    {
        const codecs = RTCRtpReceiver.getCapabilities ("audio")?.codecs ?? [];
        const isOpus = (c) => String (c.mimeType).toLowerCase() === "audio/opus";

        if (codecs.some (isOpus))
            transceiver.setCodecPreferences ([...codecs.filter (isOpus), ...codecs.filter ((c) => ! isOpus (c))]);
    }
    catch (e)
    {
        // A browser that takes no preference here negotiates its own order, Opus first in every browser
        // this runs in.
    }
}

// The encoder's ceiling. Set before the first negotiation it holds from the first packet; a browser that
// refuses it still follows maxaveragebitrate of the far side's description.
function setMaxBitrate (sender, bitrate)
{
    if (typeof sender.getParameters !== "function" || typeof sender.setParameters !== "function")
        return;

    try
    {
        const parameters = sender.getParameters();

        if (! parameters.encodings || parameters.encodings.length === 0)
            parameters.encodings = [{}];

        for (const encoding of parameters.encodings)
            encoding.maxBitrate = bitrate;

        Promise.resolve (sender.setParameters (parameters)).catch (() => {});
    }
    catch (e)
    {
        // as above
    }
}

//==================================================================================================
/**
 * Publishes the bridge's audio to a WHIP endpoint (RFC 9725): the offer, with every ICE candidate
 * gathered, is POSTed as application/sdp (Authorization: Bearer `token` when given); the server answers
 * 201 with the answer and the session's resource in Location. Resolves to { peer, sender, resource, stop }:
 * stop() closes the connection and DELETEs the resource (twice or after a failure: nothing more happens).
 * Every failure rejects with an Error that says what happened (its `status`, where the server answered)
 * and leaves nothing open: the peer is closed, the request aborted, a resource already made deleted.
 */
export async function publishWhip (bridge, url, { token, bitrate = MUSIC_BITRATE, timeoutMs = 15000, iceServers = [] } = {})
{
    checkBitrate (bitrate);

    if (typeof timeoutMs !== "number" || ! (timeoutMs > 0))
        throw new RangeError (`timeoutMs is ${String (timeoutMs)}: a number of milliseconds above 0`);

    let endpoint;

    try
    {
        endpoint = new URL (String (url), globalThis.location?.href);
    }
    catch (e)
    {
        throw new TypeError (`WHIP: "${String (url)}" is not a URL`);
    }

    if (typeof RTCPeerConnection !== "function")
        throw new Error ("WHIP: this browser has no RTCPeerConnection");

    const auth = token ? { Authorization: `Bearer ${token}` } : {};
    const peer = new RTCPeerConnection ({ iceServers, bundlePolicy: "max-bundle" });
    const deadline = Date.now() + timeoutMs;
    const controller = new AbortController();
    const timer = setTimeout (() => controller.abort(), timeoutMs);
    let shared = null, resource = null;

    const fail = (message, status) =>
    {
        const error = new Error (`WHIP: ${message}`);
        if (status !== undefined)
            error.status = status;
        return error;
    };

    try
    {
        shared = shareTo (bridge, peer, { bitrate, direction: "sendonly" });
        await peer.setLocalDescription (await peer.createOffer());
        await gathered (peer, deadline, timeoutMs);

        // The offer as POSTed declares the music parameters too, so that the server knows from the start
        // what the stream is (an SFU passes them on to its subscribers).
        let response;

        try
        {
            response = await fetch (endpoint, {
                method: "POST",
                headers: { "Content-Type": "application/sdp", ...auth },
                body: musicSdp (peer.localDescription.sdp, { bitrate }),
                signal: controller.signal,
            });
        }
        catch (e)
        {
            throw controller.signal.aborted ? fail (`no answer from ${endpoint.href} within ${timeoutMs} ms`)
                                            : fail (`could not reach ${endpoint.href}: ${e?.message ?? e}`);
        }

        const text = await readBody (response, controller, () => fail (`no answer from ${endpoint.href} within ${timeoutMs} ms`));
        const location = response.headers.get ("Location");

        if (response.ok && location)
            resource = new URL (location, response.url || endpoint.href);

        if (response.status !== 201 && response.status !== 200)
        {
            const said = text.trim().slice (0, 300);
            throw fail (`${endpoint.href} answered ${response.status}${response.statusText ? " " + response.statusText : ""}`
                      + (said ? `: ${said}` : " with no text"), response.status);
        }

        if (! /^\s*v=0\r?\n/.test (text) || ! /\nm=audio /.test (text))
        {
            const type = response.headers.get ("Content-Type") ?? "no type";
            const start = text.trim().slice (0, 60);
            throw fail (`the answer of ${endpoint.href} is not SDP (${type}: ${start ? JSON.stringify (start) : "empty"})`, response.status);
        }

        try
        {
            await peer.setRemoteDescription ({ type: "answer", sdp: musicSdp (text, { bitrate }) });
        }
        catch (e)
        {
            throw fail (`the answer of ${endpoint.href} could not be applied: ${e?.message ?? e}`, response.status);
        }
    }
    catch (e)
    {
        clearTimeout (timer);
        controller.abort();
        shared?.unfollow();
        peer.close();

        if (resource)
            deleteResource (resource, auth, timeoutMs);

        throw e;
    }

    clearTimeout (timer);

    let stopped = null;
    const stop = () =>
    {
        stopped ??= (async () =>
        {
            shared.unfollow();
            peer.close();

            if (resource)
                await deleteResource (resource, auth, timeoutMs);
        }) ();

        return stopped;
    };

    return { peer, sender: shared.sender, resource: resource ? resource.href : null, stop };
}

// Resolves once the peer gathered every candidate; rejects at the deadline.
function gathered (peer, deadline, timeoutMs)
{
    if (peer.iceGatheringState === "complete")
        return Promise.resolve();

    return new Promise ((resolve, reject) =>
    {
        const done = (error) =>
        {
            clearTimeout (timer);
            peer.removeEventListener ("icegatheringstatechange", check);
            error ? reject (error) : resolve();
        };
        const check = () =>
        {
            if (peer.iceGatheringState === "complete")
                done();
        };
        const timer = setTimeout (() => done (new Error (`WHIP: ICE gathering did not complete within ${timeoutMs} ms`)),
                                  Math.max (0, deadline - Date.now()));
        peer.addEventListener ("icegatheringstatechange", check);
    });
}

// The body's text, within the request's deadline.
async function readBody (response, controller, timedOut)
{
    try
    {
        return await response.text();
    }
    catch (e)
    {
        if (controller.signal.aborted)
            throw timedOut();
        return "";
    }
}

// Ends the session at the server; never rejects (the connection is closed whatever the server says).
async function deleteResource (resource, auth, timeoutMs)
{
    const controller = new AbortController();
    const timer = setTimeout (() => controller.abort(), timeoutMs);

    try
    {
        const response = await fetch (resource, { method: "DELETE", headers: auth, signal: controller.signal });
        await response.arrayBuffer().catch (() => {});
    }
    catch (e)
    {
        // unreachable or too slow: the server ends the session when ICE consent runs out
    }
    finally
    {
        clearTimeout (timer);
    }
}
