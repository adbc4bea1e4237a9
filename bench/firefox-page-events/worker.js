// 50 messages a second to the page: a bare number, or an object like the player's report. Or, for
// worker-socket, none: the blocks of a stand-in bridge's stream arrive on a WebSocket and are only counted.
// Or, for worker-text, ten a second as the link worker passes a transport message on: { ev, id, data, mark }
// with the message's JSON text in `data`.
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
else if (kind.startsWith ("worker-text"))
{
    setInterval (() =>
    {
        ++n;
        const data = JSON.stringify ({ type: "transport", playing: true, bpm: 120, ppq: n / 5 + Math.random() / 1000,
                                       bar: Math.floor (n / 20) + 1, beat: Math.floor (n / 5) % 4 + 1, num: 4, den: 4, frame: 4800 * n });
        self.postMessage ({ ev: "text", id: 1, data, mark: { id: n, at: 4800 * n } });
    }, 100);
}
else
{
    setInterval (() => self.postMessage (kind === "worker-number" ? 0 : report (++n)), 20);
}
