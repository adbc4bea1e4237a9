// The page's side of the link worker (bridge-link-worker.js): starts it, and offers its sockets as
// objects that look like WebSockets to the link.

import { makeCounts, sharedMemoryUsable } from "./bridge-ring.js";

/**
 * Starts the link worker; resolves with a WorkerLink once it runs, or with null where none can run (no
 * Worker here, a Content Security Policy that forbids it, a file that does not load within 3 s).
 * `events.audio (samples, frames)` gets the tapped audio, `events.counts (counts)` the stream's figures.
 */
export function startWorkerLink (workerUrl, events)
{
    return new Promise ((resolve) =>
    {
        let worker;

        try
        {
            // Written out in full, not through a helper: bundlers find the worker by this very form and
            // bundle it beside the app. workerUrl is for tools that don't.
            worker = workerUrl ? new Worker (workerUrl, { type: "module" })
                               : new Worker (new URL ("./bridge-link-worker.js", import.meta.url), { type: "module" });
        }
        catch (e)
        {
            resolve (null);
            return;
        }

        const fail = () => { clearTimeout (timer); worker.terminate(); resolve (null); };
        const timer = setTimeout (fail, 3000);
        worker.onerror = fail;
        worker.onmessage = (e) =>
        {
            if (e.data && e.data.ev === "ready")
            {
                clearTimeout (timer);
                worker.onerror = null;
                resolve (new WorkerLink (worker, events));
            }
        };
    });
}

export class WorkerLink
{
    constructor (worker, { audio, counts })
    {
        this.worker = worker;
        this.sockets = new Map();
        this.nextId = 1;
        this.timers = new Map();    // id -> what runs when the worker's timer runs out
        this.nextTimer = 1;
        this.servedId = 0;
        // On a cross-origin isolated page the worker writes the served stream's counts into shared memory,
        // read with the player's reports (readCounts), and posts them only while no player reports.
        this.counts = null;

        if (sharedMemoryUsable())
        {
            try
            {
                const buffer = makeCounts();
                worker.postMessage ({ cmd: "counts", buffer });
                this.counts = new Float64Array (buffer);
            }
            catch (e)
            {
                this.counts = null;
            }
        }

        worker.onmessage = (e) =>
        {
            const m = e.data;

            // A timer that ran out comes as its id alone: nothing for this thread to collect.
            if (typeof m === "number")
                this.#ranOut (m);
            else if (! m)
                return;
            else if (m.ev === "audio")
                audio (m.samples, m.frames);
            else if (m.ev === "counts")
                counts (m);
            else
                this.sockets.get (m.id)?.deliver (m);
        };
    }

    open (url)
    {
        const socket = new WorkerSocket (this, this.nextId++);
        this.sockets.set (socket.id, socket);
        this.worker.postMessage ({ cmd: "open", id: socket.id, url });
        return socket;
    }

    /** This socket is the served one: the worker sends its audio to the player. */
    serve (socket, sampleRate, channels)
    {
        this.servedId = socket.id;
        this.worker.postMessage ({ cmd: "serve", id: socket.id, sampleRate, channels });
    }

    /**
     * The player's port and the rate it plays at (port null: no player), and the ring in shared memory that
     * the player reads where it can (a SharedArrayBuffer, or null).
     */
    sink (port, sampleRate, running, ring = null)
    {
        try
        {
            this.worker.postMessage ({ cmd: "sink", port: port ?? null, sampleRate, running, ring }, port ? [port] : []);
        }
        catch (e)
        {
            // Shared memory that this worker may not have: the stream stays on messages.
            this.worker.postMessage ({ cmd: "sink", port: port ?? null, sampleRate, running, ring: null }, port ? [port] : []);
        }
    }

    /** The served stream's counts into `stats`, where the worker writes them into shared memory. */
    readCounts (stats)
    {
        const c = this.counts;

        if (c === null || c[0] !== this.servedId)
            return;

        stats.binaryFrames = c[1];
        stats.framesReceived = c[2];
        stats.samplesReceived = c[3];
    }

    running (running)
    {
        this.worker.postMessage ({ cmd: "running", running });
    }

    /**
     * Runs `fn` after `ms` on the worker's clock: a hidden page's own timers fire at most once a second
     * (and, in Chrome after five minutes hidden, once a minute), a worker's on time, and its message
     * reaches the page at once. Returns a function that cancels it.
     */
    after (ms, fn)
    {
        const id = this.nextTimer++;
        this.timers.set (id, fn);
        this.worker.postMessage ({ cmd: "timer", id, ms });

        return () =>
        {
            if (this.timers.delete (id))
                this.worker.postMessage ({ cmd: "untimer", id });
        };
    }

    #ranOut (id)
    {
        const fn = this.timers.get (id);

        if (fn && this.timers.delete (id))
            fn();
    }

    /** Whether the page gets a copy of the audio too. */
    tap (on)
    {
        this.worker.postMessage ({ cmd: "tap", on });
    }
}

class WorkerSocket
{
    constructor (link, id)
    {
        this.link = link;
        this.id = id;
        this.readyState = 0;
        this.binaryType = "arraybuffer";
        this.onopen = this.onmessage = this.onerror = this.onclose = null;
    }

    send (data)
    {
        if (this.readyState === 1)
            this.link.worker.postMessage ({ cmd: "send", id: this.id, data: String (data) });
    }

    close ()
    {
        if (this.readyState === 3)
            return;

        this.readyState = 3;
        this.link.sockets.delete (this.id);
        this.link.worker.postMessage ({ cmd: "close", id: this.id });
    }

    deliver (m)
    {
        switch (m.ev)
        {
            case "open":
                this.readyState = 1;
                this.onopen?.({});
                break;
            case "text":
                // The worker's message is the event: it has the socket's `data` (and `mark`).
                this.onmessage?.(m);
                break;
            case "error":
                this.onerror?.({});
                break;
            case "close":
                this.readyState = 3;
                this.link.sockets.delete (this.id);
                this.onclose?.({ code: m.code });
                break;
            default:
                break;
        }
    }
}
