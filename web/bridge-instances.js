// The plug-in's instances on this computer, each known by its track, listed without taking a session: an
// instance request (a WebSocket whose request asks for `instance=1`) gets one message saying who is there,
// and the bridge neither serves it nor disturbs the page it serves.

import { attemptPath, parseMessage, pageAfter } from "./bridge-messages.js";

/** A track as the bridge names it: { name, colour } (colour "#rrggbb", or null where the host gave none). */
export function trackOf (value)
{
    if (! value || typeof value !== "object" || typeof value.name !== "string")
        return null;

    const colour = typeof value.colour === "string" ? value.colour : null;

    // The host no longer names a track (the bridge says so with an empty name and no colour).
    if (value.name === "" && colour === null)
        return null;

    return { name: value.name, colour };
}

/**
 * Asks every port for its instance at once; resolves within about `timeoutMs` with those that answered,
 * in the ports' order: { port, host, track, busy, sampleRate } (`track` null where the host gave none;
 * `busy`: it serves a page now).
 */
export async function listInstances ({ address = "127.0.0.1", ports, timeoutMs = 1000, WebSocket: Socket = globalThis.WebSocket,
                                       after = pageAfter } = {})
{
    const answers = await Promise.all (ports.map ((port) => askPort (Socket, address, port, timeoutMs, after)));
    return answers.filter ((a) => a !== null);
}

function askPort (Socket, address, port, timeoutMs, after)
{
    return new Promise ((resolve) =>
    {
        let ws;

        try
        {
            ws = new Socket (`ws://${address}:${port}${attemptPath ("instance")}?instance=1`);
        }
        catch (e)
        {
            resolve (null);
            return;
        }

        const done = (answer) =>
        {
            cancelTimer();
            ws.onmessage = ws.onclose = ws.onerror = null;
            try { ws.close(); } catch (e) {}
            resolve (answer);
        };

        const cancelTimer = after (timeoutMs, () => done (null));
        ws.onerror = () => {};
        ws.onclose = () => done (null);
        ws.onmessage = (event) =>
        {
            const m = typeof event.data === "string" ? parseMessage (event.data) : null;

            // A bridge too old to know the request greets it as a page: its hello says as much.
            if (! m || (m.type !== "instance" && m.type !== "hello") || m.app !== "quillory-session")
            {
                done (null);
                return;
            }

            done ({ port, host: String (m.host ?? ""), track: trackOf (m.track), busy: m.busy === true,
                    sampleRate: Number (m.sampleRate) || null });
        };
    });
}
