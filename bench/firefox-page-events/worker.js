// 50 messages a second to the page: a bare number, or an object like the player's report. Or, for
// worker-socket, none: the blocks of a stand-in bridge's stream arrive on a WebSocket and are only counted.
import { report } from "./report.js";

const params = new URL (location.href).searchParams;
const kind = params.get ("kind");
let n = 0;

if (kind === "worker-socket")
{
    const ws = new WebSocket (`ws://127.0.0.1:${params.get ("socket")}/`);
    ws.binaryType = "arraybuffer";
    ws.onmessage = () => { ++n; };
    setInterval (() => self.postMessage (n), 60000);
}
else
{
    setInterval (() => self.postMessage (kind === "worker-number" ? 0 : report (++n)), 20);
}
