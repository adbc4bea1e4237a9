// The search for the plug-in's bridge and the life of the link: tries the ports in order, keeps the
// socket of the bridge that serves this page, and looks again after a pause when none answers or the
// link drops. What the served socket says beyond its hello is its owner's business.

import { attemptPath, pageAfter, parseMessage } from "./bridge-messages.js";
import { gateCoversSockets, queryGate, somethingListens } from "./bridge-gate.js";
import { listInstances } from "./bridge-instances.js";

export const BRIDGE_PORTS = [47231, 47232, 47233, 47234, 47235];

export const LinkState = Object.freeze ({
    idle: "idle",             // nothing attempted yet, or disconnect() was called
    searching: "searching",   // trying the ports one after the other
    asking: "asking",         // the browser asks the user (or will) whether this page may reach this computer
    blocked: "blocked",       // the browser does not let this page reach this computer; no socket is opened
                              // until the user allows it, and then the search starts by itself
    connected: "connected",   // greeted and served
    busy: "busy",             // the bridge serves another page; takeOver() replaces it
    taken: "taken",           // another page took over; connect() or takeOver() to come back
    refused: "refused",       // the bridge answers but does not accept this page's origin; connect() to try again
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
 *   opened ()                  a socket was opened
 *   gate (state)               the browser's local network permission: "granted", "prompt", "denied",
 *                              or null where the browser has none to read
 */
export class BridgeLink
{
    constructor (options, events)
    {
        this.options = options;
        // `after (ms, fn)` runs the link's waits (unanswered ports, the retry's back-off, the instance list);
        // the client gives it the link worker's timers, which a hidden page does not slow down.
        this.events = { after: pageAfter, ...events };
        this.state = LinkState.idle;
        this.port = null;
        this.hello = null;      // the last hello of a bridge, busy or not
        this.#backoffMs = options.backoffMinMs;
    }

    #ws = null;
    #generation = 0;
    #gate;               // a promise of the PermissionStatus of the browser's local network gate, or of null
    #searching = false;  // a search runs now
    #retryTimer = null;
    #backoffMs;
    #wantTakeover = false;

    /** The name of the track whose instance the search tries first (null: none). */
    wantedTrack = null;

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
        this.#searching = true;

        try
        {
            await this.#searchPorts (generation);
        }
        finally
        {
            if (generation === this.#generation)
                this.#searching = false;
        }
    }

    async #searchPorts (generation)
    {
        // Behind a gate that refuses, no socket: each would fail, and the user allowing it starts a search.
        const gate = await this.#socketGate();

        if (generation !== this.#generation)
            return;

        if (gate === "denied")
        {
            this.#setState (LinkState.blocked);
            return;
        }

        this.#setState (gate === "prompt" ? LinkState.asking : LinkState.searching);
        const sockets = await this.events.sockets();

        if (generation !== this.#generation)
            return;

        const closed = [];
        let unanswered = false;
        const ports = await this.#portsInOrder();

        if (generation !== this.#generation)
            return;

        for (const port of ports)
        {
            // While the browser asks, the socket waits for the user's answer: no per-port wait then.
            const asking = (await this.#socketGate()) === "prompt";
            const outcome = await this.#tryPort (port, generation, sockets, asking);

            if (generation !== this.#generation)
                return;   // connect() or disconnect() was called meanwhile

            if (outcome === "served" || outcome === "busy")
                return;

            if (outcome === "closed")
            {
                closed.push (port);

                // The user (or a headless browser by itself) refused: no more sockets.
                if (asking && (await this.#socketGate()) === "denied")
                    break;
            }
            else if (outcome === "unanswered")
            {
                // Where the gate can't be read, a socket that neither opened nor failed within the per-port
                // wait may be held for the user's answer (Firefox with its gate on for WebSockets).
                unanswered = true;

                if (gate === null)
                    this.#setState (LinkState.asking);
            }
        }

        // Nothing served this page. A gate that refused (or still asks) fails every socket as a closed
        // port does: only its state tells.
        const after = await this.#socketGate();

        if (generation !== this.#generation)
            return;

        if (after === "denied")
        {
            this.#setState (LinkState.blocked);
            return;
        }

        if (after === "prompt")
        {
            this.#scheduleRetry();
            this.#setState (LinkState.asking);
            return;
        }

        // Let through: a port whose socket was turned away while something answers plain requests there
        // has a server that refuses this page (the bridge answers 403 to an origin it does not accept).
        // The request needs the gate's permission too: where it is not granted, it is not made (it would
        // make the browser ask), and a refusal can't be told from no bridge.
        const permission = await this.#gateState();
        const mayProbe = permission !== "prompt" && permission !== "denied";

        for (const port of mayProbe ? closed : [])
        {
            if (await somethingListens (this.options.address, port, 3000, this.events.after))
            {
                if (generation !== this.#generation)
                    return;

                this.port = port;
                this.#setState (LinkState.refused);
                return;
            }

            if (generation !== this.#generation)
                return;
        }

        if (generation !== this.#generation)
            return;

        this.#scheduleRetry();
        this.#setState (after === null && unanswered ? LinkState.asking : LinkState.noBridge);
    }

    // The ports to try: where a track is wanted, the instances on that track first (wherever they are
    // now), then the others in order.
    async #portsInOrder ()
    {
        const ports = this.options.ports;

        if (this.wantedTrack === null)
            return ports;

        const instances = await listInstances ({ address: this.options.address, ports, WebSocket: this.options.WebSocket,
                                                 after: this.events.after });
        const first = instances.filter ((i) => i.track?.name === this.wantedTrack).map ((i) => i.port);
        return [...first, ...ports.filter ((p) => ! first.includes (p))];
    }

    // The state of the browser's local network permission now: "granted", "prompt", "denied", or null
    // where the browser has none. Read once; its changes are followed from then on.
    async #gateState ()
    {
        if (this.#gate === undefined)
        {
            this.#gate = this.options.permissions === false ? Promise.resolve (null) : queryGate();
            const status = await this.#gate;
            status?.addEventListener ("change", () => this.#onGateChange (status.state));
            this.events.gate (status ? status.state : null);
        }

        const status = await this.#gate;
        return status ? status.state : null;
    }

    // The permission's state where it decides the sockets' fate, null where it does not (or is unknown).
    async #socketGate ()
    {
        const state = await this.#gateState();
        return gateCoversSockets ? state : null;
    }

    // The user answered, or changed the site's setting: a page that waits for that goes on at once.
    #onGateChange (state)
    {
        this.events.gate (state);

        if (this.#searching || ! gateCoversSockets)
            return;   // the search under way reads the state again at its end

        const waiting = [LinkState.blocked, LinkState.asking, LinkState.noBridge, LinkState.lost].includes (this.state);

        if (! waiting)
            return;

        this.#clearRetry();

        if (state === "denied")
            this.#setState (LinkState.blocked);
        else
            this.#search();
    }

    // Resolves once the outcome of this port is known: "served", "busy", "closed" (the socket failed before
    // it opened: nothing listens, or the server or the browser's gate turned it away), "unanswered" (no
    // answer within the per-port wait), or "failed" (it opened, but no hello of the bridge came). When
    // served, the socket stays open and its later life is handled by #onServedClose.
    #tryPort (port, generation, sockets, asking)
    {
        return new Promise ((resolve) =>
        {
            const url = `ws://${this.options.address}:${port}${attemptPath ("link")}${this.#wantTakeover ? "?takeover=1" : ""}`;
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

            this.events.opened();
            ws.binaryType = "arraybuffer";
            let settled = false;
            let opened = false;

            const settle = (outcome) =>
            {
                if (settled)
                    return;

                settled = true;
                cancelTimer?.();
                resolve (outcome);
            };

            const drop = (outcome = "failed") =>
            {
                ws.onopen = ws.onmessage = ws.onerror = ws.onclose = null;
                try { ws.close(); } catch (e) {}
                settle (outcome);
            };

            const cancelTimer = asking ? null : this.events.after (this.options.portTimeoutMs, () => drop ("unanswered"));
            ws.onopen = () => { opened = true; };
            ws.onerror = () => {};   // the close event that follows decides
            ws.onclose = () => settle (opened ? "failed" : "closed");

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
        this.#retryTimer = this.events.after (delay, () =>
        {
            this.#retryTimer = null;
            this.#search();
        });
        this.events.retry (delay);
    }

    #clearRetry ()
    {
        if (this.#retryTimer !== null)
            this.#retryTimer();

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
