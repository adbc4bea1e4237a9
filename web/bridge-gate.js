// The browser's gate in front of this computer's own services. A page on a public origin (the web app on
// its https site) may reach 127.0.0.1 only with the user's permission for local network access, where
// the browser has that gate: Chromium asks on the first attempt, and a socket it refuses fails exactly as
// one to a closed port does (close 1006). The permission's state is the one thing that tells them apart.

// The names the gate goes by, most specific first. Chromium 156 decides loopback connections by
// "loopback-network" and answers "local-network-access" (an older, wider name) alongside it, not always
// with the same state; "local-network" covers other machines of the network and is only a last resort.
import { pageAfter } from "./bridge-messages.js";

const permissionNames = ["loopback-network", "local-network-access", "local-network"];

/**
 * Whether the permission decides what becomes of this page's WebSockets. Firefox (153) has the permission
 * and a gate, but its gate leaves WebSockets alone unless the user turned `network.lna.websocket.enabled`
 * on, which a page can't read: there a socket's fate is not the permission's, and the module does not go
 * by it (its state is still reported).
 */
export const gateCoversSockets = ! (typeof navigator === "object" && /\bFirefox\//.test (navigator.userAgent || ""));

/**
 * The permission that decides whether this page may reach 127.0.0.1, as a PermissionStatus (`state` is
 * "granted", "prompt" or "denied", with `change` events), or null where the browser has none to ask
 * (Firefox, older Chromium) or the page is not behind it (a page on localhost).
 */
export async function queryGate ()
{
    // A page that is itself served from this computer is not behind the gate (Chromium still answers
    // "prompt" for it, but never asks).
    const host = globalThis.location?.hostname ?? "";

    if (host === "localhost" || host.endsWith (".localhost") || host === "127.0.0.1" || host === "[::1]")
        return null;

    const permissions = globalThis.navigator?.permissions;

    if (! permissions || typeof permissions.query !== "function")
        return null;

    for (const name of permissionNames)
    {
        try
        {
            return await permissions.query ({ name });
        }
        catch (e)
        {
            // Not a permission this browser knows: the next name.
        }
    }

    return null;
}

/**
 * Whether something listens on the port: a no-cors request resolves when a server answers at all, and
 * rejects when nothing listens (or the gate refuses the request: ask only where the gate lets the page
 * through). What answered, and with what, stays hidden.
 */
export async function somethingListens (address, port, timeoutMs = 3000, after = pageAfter)
{
    if (typeof globalThis.fetch !== "function")
        return false;

    const controller = typeof AbortController === "function" ? new AbortController() : null;
    const cancelTimer = after (timeoutMs, () => controller?.abort());

    try
    {
        await fetch (`http://${address}:${port}/`, { mode: "no-cors", cache: "no-store", credentials: "omit",
                                                      signal: controller?.signal });
        return true;
    }
    catch (e)
    {
        return false;
    }
    finally
    {
        cancelTimer();
    }
}
