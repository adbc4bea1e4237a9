// A co-writer as a web app would write one with janus.js: it joins a VideoRoom as a subscriber of its first
// publisher and plays the audio. window.cowriter.subscribe ({ server, room, timeoutMs }) resolves to
// { stream, pc, answer } once the publisher's audio track arrives; the answer this page sent is kept so
// that a test can read what it declared. iceServers are empty: Janus answers with its host candidate.
// Its answer goes through the package's musicSdp, as a co-writer's should: the receiving side declares
// stereo and the bit rate, or a browser decodes (and the sender encodes) one channel.

import { musicSdp } from "./bridge/quillory-bridge.js";

window.cowriter = {
    janus: null,

    subscribe ({ server, room, timeoutMs = 15000 })
    {
        return new Promise ((resolve, reject) =>
        {
            const fail = (what) => (e) => reject (new Error (`${what}: ${typeof e === "string" ? e : JSON.stringify (e)}`));
            const timer = setTimeout (() => reject (new Error (`no audio from Janus within ${timeoutMs} ms`)), timeoutMs);

            Janus.init ({ debug: false, callback: () =>
            {
                const janus = new Janus ({ server, iceServers: [], error: fail ("Janus session"), success: () =>
                {
                    this.janus = janus;
                    let answer = null, stream = null;
                    // The track comes with the offer (Firefox) or later; the answer is made in between.
                    const ready = () =>
                    {
                        if (! stream || ! answer)
                            return;
                        clearTimeout (timer);
                        resolve ({ stream, pc: this.handle.webrtcStuff.pc, answer });
                    };

                    // The publisher's id, from the room's participants (it may not have joined yet).
                    janus.attach ({ plugin: "janus.plugin.videoroom", error: fail ("attach"), success: (lister) =>
                    {
                        const look = () => lister.send ({
                            message: { request: "listparticipants", room },
                            error: fail ("listparticipants"),
                            success: (result) =>
                            {
                                const publisher = result?.participants?.find ((p) => p.publisher);

                                if (! publisher)
                                    return setTimeout (look, 100);

                                lister.detach();
                                join (publisher.id);
                            },
                        });
                        look();
                    } });

                    const join = (feed) => janus.attach ({
                        plugin: "janus.plugin.videoroom",
                        error: fail ("attach"),
                        success: (handle) =>
                        {
                            this.handle = handle;
                            handle.send ({ message: { request: "join", room, ptype: "subscriber", streams: [{ feed }] },
                                           error: fail ("join") });
                        },
                        onmessage: (message, jsep) =>
                        {
                            if (message.error)
                                return fail ("subscriber") (message.error);
                            if (! jsep)
                                return;

                            this.handle.createAnswer ({
                                jsep,
                                tracks: [{ type: "data" }],
                                customizeSdp: (j) => { j.sdp = musicSdp (j.sdp); answer = j.sdp; setTimeout (ready); },
                                error: fail ("answer"),
                                success: (ours) => this.handle.send ({ message: { request: "start", room }, jsep: ours }),
                            });
                        },
                        onremotetrack: (track, mid, on) =>
                        {
                            if (! on || track.kind !== "audio")
                                return;

                            stream = new MediaStream ([track]);
                            ready();
                        },
                    });
                } });
            } });
        });
    },

    stop ()
    {
        return new Promise ((resolve) =>
        {
            if (! this.janus)
                return resolve();
            this.janus.destroy ({ success: resolve, error: resolve });
            this.janus = null;
        });
    },
};
