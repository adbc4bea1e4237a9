// The search for the plug-in's bridge and the life of the link: tries the ports in order, keeps the
// socket of the bridge that serves this page, and looks again after a pause when none answers or the
// link drops. What the served socket says beyond its hello is its owner's business.

import { parseMessage } from "./bridge-messages.js";

export const BRIDGE_PORTS = [47231, 47232, 47233, 47234, 47235];

export const LinkState = Object.freeze ({
    idle: "idle",             // nothing attempted yet, or disconnect() was called
    searching: "searching",   // trying the ports one after the other
    connected: "connected",   // greeted and served
    busy: "busy",             // the bridge serves another page; takeOver() replaces it
    taken: "taken",           // another page took over; connect() or takeOver() to come back
    noBridge: "noBridge",     // no port answered; a new search follows after a pause
    lost: "lost",             // the served link dropped; a new search follows after a pause
});

/**
 * The link to one bridge. `events` are the owner's:
 *   sockets ()                 a promise of the WorkerLink that opens the sockets, or of null (this thread)
 *   state (state, previous)    the link state changed
 *   serving (hello, sockets, ws)   a bridge serves this page on ws; called before the state turns `connected`
 *   served (hello)             ... and after it
 *   busy (hello)               a bridge answered but serves another page (the state is `busy`)
 *   message (event)            a message on the served socket, text or binary
 *   lost ()                    the served socket closed; the state turns `lost` next
 *   retry (delayMs)            the next search starts in delayMs (null: none is planned)
 */
export class BridgeLink
{
    constructor (options, events)
    {
        this.options = options;
        this.events = events;
        this.state = LinkState.idle;
        this.port = null;
        this.hello = null;      // the last hello of a bridge, busy or not
        this.#backoffMs = options.backoffMinMs;
    }

    #ws = null;
    #generation = 0;
    #retryTimer = null;
    #backoffMs;
    #wantTakeover = false;

    /** Starts a new search; with takeover, the bridge drops the page it serves now for this one. */
    connect (takeover)
    {
        this.#closeSocket();
        this.#clearRetry();
        this.#wantTakeover = takeover;
        this.#backoffMs = this.options.backoffMinMs;
        this.#search();
    }

    disconnect ()
    {
        this.#clearRetry();
        this.#closeSocket();
        this.#setState (LinkState.idle);
    }

    /** Another page took the session over: the link ends without a new search. */
    taken ()
    {
        this.#closeSocket();
        this.#setState (LinkState.taken);
    }

    /** Sends a text message on the served socket; false when there is none open. */
    send (text)
    {
        const ws = this.#ws;

        if (! ws || ws.readyState !== 1)
            return false;

        ws.send (text);
        return true;
    }

    async #search ()
    {
        const generation = ++this.#generation;
        this.#setState (LinkState.searching);
        const sockets = await this.events.sockets();

        if (generation !== this.#generation)
            return;

        for (const port of this.options.ports)
        {
            const outcome = await this.#tryPort (port, generation, sockets);

            if (generation !== this.#generation)
                return;   // connect() or disconnect() was called meanwhile

            if (outcome === "served" || outcome === "busy")
                return;
        }

        this.#scheduleRetry();
        this.#setState (LinkState.noBridge);
    }

    // Resolves with "served", "busy" or "failed" once the outcome of this port is known. When served,
    // the socket stays open and its later life is handled by #onServedClose.
    #tryPort (port, generation, sockets)
    {
        return new Promise ((resolve) =>
        {
            const url = `ws://${this.options.address}:${port}${attemptPath()}${this.#wantTakeover ? "?takeover=1" : ""}`;
            let ws;

            try
            {
                ws = sockets ? sockets.open (url) : new this.options.WebSocket (url);
            }
            catch (e)
            {
                resolve ("failed");
                return;
            }

            ws.binaryType = "arraybuffer";
            let settled = false;

            const settle = (outcome) =>
            {
                if (settled)
                    return;

                settled = true;
                clearTimeout (timer);
                resolve (outcome);
            };

            const drop = (outcome = "failed") =>
            {
                ws.onopen = ws.onmessage = ws.onerror = ws.onclose = null;
                try { ws.close(); } catch (e) {}
                settle (outcome);
            };

            const timer = setTimeout (drop, this.options.portTimeoutMs);
            ws.onerror = () => {};   // the close event that follows decides
            ws.onclose = () => settle ("failed");

            ws.onmessage = (event) =>
            {
                const hello = parseHello (event.data);

                // Anything but a hello first is not our bridge; a hello after connect() or disconnect()
                // is no longer wanted.
                if (generation !== this.#generation || hello === null)
                {
                    drop();
                    return;
                }

                if (hello.busy === true)
                {
                    // The bridge holds this socket open until the page closes it (a second at most).
                    drop ("busy");
                    this.port = port;
                    this.hello = hello;
                    this.#setState (LinkState.busy);
                    this.events.busy (hello);
                    return;
                }

                this.#ws = ws;
                this.port = port;
                this.hello = hello;
                this.#wantTakeover = false;
                this.#backoffMs = this.options.backoffMinMs;
                ws.onmessage = (e) => { if (ws === this.#ws) this.events.message (e); };
                ws.onclose = () => this.#onServedClose (ws);
                this.events.serving (hello, sockets, ws);
                this.#setState (LinkState.connected);
                this.events.served (hello);
                settle ("served");
            };
        });
    }

    #onServedClose (ws)
    {
        if (ws !== this.#ws)
            return;

        this.#ws = null;
        this.events.lost();
        this.#scheduleRetry();
        this.#setState (LinkState.lost);
    }

    #scheduleRetry ()
    {
        this.events.retry (null);

        if (! this.options.reconnect)
            return;

        this.#clearRetry();
        const delay = this.#backoffMs;
        this.#backoffMs = Math.min (this.#backoffMs * 2, this.options.backoffMaxMs);
        this.#retryTimer = setTimeout (() =>
        {
            this.#retryTimer = null;
            this.#search();
        }, delay);
        this.events.retry (delay);
    }

    #clearRetry ()
    {
        if (this.#retryTimer !== null)
            clearTimeout (this.#retryTimer);

        this.#retryTimer = null;
    }

    #closeSocket ()
    {
        this.#generation++;
        const ws = this.#ws;
        this.#ws = null;

        if (ws)
        {
            ws.onmessage = ws.onclose = null;
            try { ws.close(); } catch (e) {}
        }
    }

    #setState (state)
    {
        if (state === this.state)
            return;

        const previous = this.state;
        this.state = state;
        this.events.state (state, previous);
    }
}

function parseHello (data)
{
    const message = typeof data === "string" ? parseMessage (data) : null;
    return message && message.type === "hello" && message.app === "quillory-session" ? message : null;
}

// A path of its own for every attempt. Firefox holds a new WebSocket back when one to the same address, port
// and path failed before: 200-400 ms after the first failure, half as long again after each one, up to a
// minute, and one held socket holds up every other to that address. A page that searched a while would
// then take up to a minute to find a DAW that starts. The bridge does not look at the path.
function attemptPath ()
{
    return "/link-" + Math.floor (Math.random() * 0x100000000).toString (36);
}
