// A real SFU for the browser tests: Janus (Debian's janus, its VideoRoom plugin) with a configuration written
// into a folder of its own, Debian's simple-whip-server in front of it (Janus's WHIP front end, unpacked by
// scripts/install-deps.sh and run with the node modules of tests/e2e/whip-server/), and the pages of
// sfu-pages/ (a co-writer that subscribes with Debian's janus.js, and a plain WHIP publisher) served with the
// scripts they load.
//
// Janus gathers its ICE candidates on qv0 of netns.sh's namespace (10.47.0.1, an address only the namespace
// has): it skips every interface flagged loopback, and on `lo` alone it has no candidate at all ("Error
// gathering candidates"; the WHIP POST then gets 500). Its HTTP and WebSocket APIs and simple-whip-server
// listen on 127.0.0.1 only.

import { spawn } from "node:child_process";
import { mkdtemp, writeFile, copyFile, symlink, rm } from "node:fs/promises";
import { existsSync } from "node:fs";
import { createServer } from "node:net";
import { networkInterfaces, tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startWebServer, waitFor, webRoot } from "./lib.mjs";

const here = path.dirname (fileURLToPath (import.meta.url));

export const janusBinary = process.env.QV_JANUS ?? "/usr/bin/janus";
const janusLibs = "/usr/lib/x86_64-linux-gnu/janus";
/** Where scripts/install-deps.sh unpacks Debian's simple-whip-server. */
export const whipServerRoot = process.env.QV_WHIP_SERVER
    ?? "/var/cache/quillory-voreziv/simple-whip-server/usr/share/simple-whip-server";
const whipServerModules = path.join (here, "whip-server/node_modules");
export const janusScripts = { janus: "/usr/share/javascript/janus-gateway/janus.js",
                              adapter: "/usr/share/javascript/webrtc-adapter/adapter.js" };

/** The interface of netns.sh's namespace that Janus gathers on, and its address. */
export const janusInterface = "qv0";

export function janusAddress ()
{
    return networkInterfaces()[janusInterface]?.find ((a) => a.family === "IPv4")?.address ?? null;
}

/** A skip reason when something the SFU tests need is missing, else false. */
export function sfuSkip ()
{
    if (! existsSync (janusBinary))
        return `${janusBinary} is missing (scripts/install-deps.sh installs Debian's janus)`;
    for (const f of Object.values (janusScripts))
        if (! existsSync (f))
            return `${f} is missing (scripts/install-deps.sh: libjs-janus-gateway, libjs-webrtc-adapter)`;
    if (! existsSync (path.join (whipServerRoot, "src/server.js")))
        return `${whipServerRoot}/src/server.js is missing (scripts/install-deps.sh unpacks simple-whip-server)`;
    if (! existsSync (whipServerModules))
        return "tests/e2e/whip-server has no node_modules (npm ci there; run.sh does it)";
    if (! janusAddress())
        return `no ${janusInterface} here: run the SFU tests in netns.sh's network namespace (run.sh does)`;
    return false;
}

/** A free TCP port on 127.0.0.1 (the namespace is ours: nobody takes it meanwhile). */
async function freePort ()
{
    const server = createServer();
    await new Promise ((resolve, reject) => { server.once ("error", reject); server.listen (0, "127.0.0.1", resolve); });
    const { port } = server.address();
    await new Promise ((r) => server.close (r));
    return port;
}

// A child process whose output is kept; stop() sends SIGTERM and waits (SIGKILL after `killMs`).
function run (command, args, options, killMs = 5000)
{
    const proc = spawn (command, args, { ...options, stdio: ["ignore", "pipe", "pipe"] });
    const child = { proc, output: "", exitCode: null };
    child.exited = new Promise ((resolve) => proc.on ("exit", (code, signal) => { child.exitCode = code ?? signal; resolve(); }));
    proc.on ("error", (e) => { child.output += String (e); child.exitCode ??= "error"; });
    proc.stdout.on ("data", (d) => { child.output += d; });
    proc.stderr.on ("data", (d) => { child.output += d; });
    const killOnExit = () => proc.kill ("SIGKILL");
    process.on ("exit", killOnExit);

    child.stop = async () =>
    {
        process.off ("exit", killOnExit);

        if (child.exitCode === null)
        {
            proc.kill ("SIGTERM");
            const t = setTimeout (() => proc.kill ("SIGKILL"), killMs);
            await child.exited;
            clearTimeout (t);
        }
    };

    return child;
}

//==================================================================================================
// Janus

/**
 * Starts Janus in the foreground with a configuration of its own: only the VideoRoom plugin, HTTP and
 * WebSocket transports on 127.0.0.1, ICE on qv0 only, and one room for music: Opus with in-band FEC (only
 * then does Janus read the publisher's Opus parameters: without it its answer has no Opus fmtp line and the
 * publisher sends mono), no DTX, no bitrate cap (bitrate 0: no REMB limit). Resolves once the HTTP API
 * answers, to { wsUrl, httpUrl, roomId, output (), stop () }.
 */
export async function startJanus ({ roomId = 1234 } = {})
{
    const address = janusAddress();

    if (! address)
        throw new Error (`Janus needs ${janusInterface} (netns.sh's namespace) to gather its ICE candidates on`);

    const dir = await mkdtemp (path.join (tmpdir(), "qv-janus-"));
    const httpPort = await freePort();
    const wsPort = await freePort();
    const others = ["audiobridge", "duktape", "echotest", "lua", "nosip", "recordplay", "sip", "streaming",
                    "textroom", "videocall", "voicemail"].map ((p) => `libjanus_${p}.so`);

    await writeFile (path.join (dir, "janus.jcfg"), `
general: {
    configs_folder = "${dir}"
    plugins_folder = "${janusLibs}/plugins"
    transports_folder = "${janusLibs}/transports"
    events_folder = "${janusLibs}/events"
    loggers_folder = "${janusLibs}/loggers"
    debug_level = 4
    session_timeout = 60
    server_name = "quillory-test"
}
media: {
    ipv6 = false
    rtp_port_range = "40000-40999"
}
nat: {
    ice_enforce_list = "${janusInterface}"
    ignore_mdns = true
    nice_debug = false
}
plugins: {
    disable = "${others.join (",")}"
}
transports: {
    disable = "libjanus_mqtt.so,libjanus_nanomsg.so,libjanus_pfunix.so,libjanus_rabbitmq.so"
}
events: {
    broadcast = false
}
loggers: {
    disable = "libjanus_jsonlog.so"
}
`);
    await writeFile (path.join (dir, "janus.transport.http.jcfg"), `
general: {
    json = "plain"
    base_path = "/janus"
    http = true
    port = ${httpPort}
    ip = "127.0.0.1"
    https = false
}
admin: {
    admin_http = false
    admin_https = false
}
`);
    await writeFile (path.join (dir, "janus.transport.websockets.jcfg"), `
general: {
    json = "plain"
    ws = true
    ws_port = ${wsPort}
    ws_ip = "127.0.0.1"
    wss = false
}
admin: {
    admin_ws = false
    admin_wss = false
}
`);
    await writeFile (path.join (dir, "janus.plugin.videoroom.jcfg"), `
general: {
}
room-${roomId}: {
    description = "Song session"
    publishers = 4
    bitrate = 0
    audiocodec = "opus"
    opus_fec = true
    opus_dtx = false
    videocodec = "vp8"
}
`);

    const janus = run (janusBinary, ["-F", dir, "--disable-colors"], { cwd: dir });
    const httpUrl = `http://127.0.0.1:${httpPort}/janus`;
    const stop = async () =>
    {
        await janus.stop();
        await rm (dir, { recursive: true, force: true });
    };

    try
    {
        await waitFor ("Janus's HTTP API", async () =>
        {
            if (janus.exitCode !== null)
                throw new Error (`janus ended (${janus.exitCode}) before it answered:\n${janus.output}`);
            const r = await fetch (`${httpUrl}/info`).catch (() => null);
            return r?.ok && /janus\.plugin\.videoroom/.test (await r.text());
        }, { timeoutMs: 15000, intervalMs: 50 });
        // The WebSocket transport listens by then too (transports start before the HTTP loop answers).
    }
    catch (e)
    {
        await stop();
        throw e;
    }

    return { wsUrl: `ws://127.0.0.1:${wsPort}`, httpUrl, roomId, address, output: () => janus.output, stop };
}

//==================================================================================================
// simple-whip-server

/**
 * Starts Debian's simple-whip-server against `janus` (startJanus's), on 127.0.0.1: its src/ copied into a
 * folder of its own beside a config.js of ours, its modules from tests/e2e/whip-server/, and
 * whip-server/loopback.cjs preloaded (the server listens on every address otherwise, and says which port
 * it got). Resolves to { url, createEndpoint ({ id, token }) -> the endpoint's URL, output (), stop () }.
 */
export async function startWhipServer (janus)
{
    const dir = await mkdtemp (path.join (tmpdir(), "qv-whip-"));

    for (const f of ["server.js", "whip-janus.js"])
        await copyFile (path.join (whipServerRoot, "src", f), path.join (dir, f));

    await writeFile (path.join (dir, "config.js"), `module.exports = {
    janus: { address: ${JSON.stringify (janus.wsUrl)} },
    port: 0,
    rest: "/whip",
    allowTrickle: true,
    strictETags: false,
    iceServers: [],
};
`);

    const server = run (process.execPath, ["--require", path.join (here, "whip-server/loopback.cjs"), "server.js"], {
        cwd: dir,
        env: { PATH: process.env.PATH, NODE_PATH: whipServerModules, NODE_ENV: "production",
               DEBUG: "whip:*,-whip:debug,janus:*,-janus:debug,-janus:vdebug" },
    });
    const stop = async () =>
    {
        await server.stop();
        await rm (dir, { recursive: true, force: true });
    };
    let url;

    try
    {
        // It listens once it has a Janus session.
        await waitFor ("simple-whip-server", () =>
        {
            if (server.exitCode !== null)
                throw new Error (`simple-whip-server ended (${server.exitCode}):\n${server.output}`);
            const port = /^QV-LISTENING (\d+)$/m.exec (server.output)?.[1];
            return port && (url = `http://127.0.0.1:${port}`);
        }, { timeoutMs: 15000, intervalMs: 50 });
    }
    catch (e)
    {
        await stop();
        throw e;
    }

    const createEndpoint = async ({ id, token } = {}) =>
    {
        const r = await fetch (`${url}/whip/create`, {
            method: "POST", headers: { "content-type": "application/json" },
            body: JSON.stringify ({ id, room: janus.roomId, token }),
        });

        if (! r.ok)
            throw new Error (`simple-whip-server refused endpoint ${id}: ${r.status} ${await r.text()}`);

        return `${url}/whip/endpoint/${encodeURIComponent (id)}`;
    };

    return { url, createEndpoint, output: () => server.output, stop };
}

//==================================================================================================
// The pages

/**
 * Serves sfu-pages/ with janus.js and adapter.js beside them, on http://localhost:PORT (see
 * startWebServer). Returns { url, close () }: url + "cowriter.html" and url + "publisher.html".
 */
export async function startSfuPages ()
{
    const dir = await mkdtemp (path.join (tmpdir(), "qv-sfu-pages-"));

    for (const f of ["cowriter.html", "cowriter.js", "publisher.html", "publisher.js"])
        await symlink (path.join (here, "sfu-pages", f), path.join (dir, f));
    await symlink (janusScripts.janus, path.join (dir, "janus.js"));
    await symlink (janusScripts.adapter, path.join (dir, "adapter.js"));
    await symlink (webRoot, path.join (dir, "bridge"));

    const web = await startWebServer (dir);
    return { url: web.url, close: async () => { await web.close(); await rm (dir, { recursive: true, force: true }); } };
}
