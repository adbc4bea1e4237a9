// What the bridge sends, read the same way wherever the sockets live: the link worker and, where no
// worker runs, the page itself; and the path each request to it asks for.

const littleEndian = new Uint8Array (new Uint16Array ([1]).buffer)[0] === 1;

/**
 * Runs `fn` after `ms` on this thread's own timer; returns a function that cancels it. The client's waits
 * take this where no link worker runs (WorkerLink.after where one does: a hidden page's own timers are
 * throttled, a worker's are not).
 */
export function pageAfter (ms, fn)
{
    const timer = setTimeout (fn, ms);
    return () => clearTimeout (timer);
}

/** The sample rates the bridge may announce; anything else is ignored. */
export function validRate (rate)
{
    return Number.isFinite (rate) && rate >= 3000 && rate <= 768000;
}

/**
 * A text message as an object, or null when it is not a JSON object (or longer than `maxLength`):
 * such messages are ignored.
 */
export function parseMessage (text, maxLength = Infinity)
{
    if (typeof text !== "string" || text.length > maxLength)
        return null;

    try
    {
        const value = JSON.parse (text);
        return value && typeof value === "object" && ! Array.isArray (value) ? value : null;
    }
    catch (e)
    {
        return null;
    }
}

/** The stream frame that a transport message's block starts at, or null when it names none. */
export function streamFrame (message)
{
    const frame = message.frame;
    return Number.isSafeInteger (frame) && frame >= 0 ? frame : null;
}

/**
 * The samples of a binary message (little-endian float32, `channels` interleaved) as a Float32Array of
 * whole frames, or null when it holds none. On a little-endian machine the buffer itself is used, not
 * copied; a trailing partial frame is left out.
 */
export function toSamples (data, channels)
{
    if (! (data instanceof ArrayBuffer))
        return null;

    const count = Math.floor (data.byteLength / 4);
    const usable = Math.floor (count / channels) * channels;

    if (usable === 0)
        return null;

    if (littleEndian && data.byteLength === usable * 4)
        return new Float32Array (data);

    const view = new DataView (data);
    const samples = new Float32Array (usable);

    for (let i = 0; i < usable; ++i)
        samples[i] = view.getFloat32 (i * 4, true);

    return samples;
}

// A path of its own for every attempt. Firefox holds a new WebSocket back when one to the same address, port
// and path failed before: 200-400 ms after the first failure, half as long again after each one, up to a
// minute, and one held socket holds up every other to that address. A page that searched a while would
// then take up to a minute to find a DAW that starts. The bridge does not look at the path.
export function attemptPath (kind)
{
    return `/${kind}-` + Math.floor (Math.random() * 0x100000000).toString (36);
}
