// A tiny bridge stand-in for testing the client module on its own: it speaks the bridge's wire format
// (hello, transport, format, taken, busy greeting, binary audio) on a port of 127.0.0.1, and lets a test
// send odd things that the plug-in never sends. The real plug-in is exercised by the other tests.

import { createServer } from "node:http";
import { createHash } from "node:crypto";

const guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

export function frame (opcode, payload)
{
    const body = Buffer.isBuffer (payload) ? payload : Buffer.from (payload);
    let head;

    if (body.length < 126)
        head = Buffer.from ([0x80 | opcode, body.length]);
    else if (body.length < 65536)
        head = Buffer.from ([0x80 | opcode, 126, body.length >> 8, body.length & 255]);
    else
        throw new Error ("frame too long for the stand-in");

    return Buffer.concat ([head, body]);
}

export const textFrame = (text) => frame (0x1, text);
export const audioFrame = (floats) => frame (0x2, Buffer.from (new Float32Array (floats).buffer));

// Unmasks the complete client frames in `buf`; returns [messages, rest].
function readClientFrames (buf)
{
    const messages = [];

    for (;;)
    {
        if (buf.length < 2)
            break;

        let len = buf[1] & 0x7f, pos = 2;

        if (len === 126)
        {
            if (buf.length < 4)
                break;
            len = buf.readUInt16BE (2);
            pos = 4;
        }

        const masked = (buf[1] & 0x80) !== 0;

        if (buf.length < pos + (masked ? 4 : 0) + len)
            break;

        const mask = masked ? buf.subarray (pos, pos + 4) : null;
        pos += masked ? 4 : 0;
        const data = Buffer.from (buf.subarray (pos, pos + len));

        if (mask)
            for (let i = 0; i < data.length; ++i)
                data[i] ^= mask[i & 3];

        messages.push ({ opcode: buf[0] & 0x0f, data });
        buf = buf.subarray (pos + len);
    }

    return [messages, buf];
}

/**
 * Starts a stand-in on `port`. `onClient (client, request)` runs for every upgraded connection but
 * instance requests (which get the instance message and are not clients); client
 * has send (buffer), sendText (string), close (), received (parsed text messages) and takeover.
 * By default a client gets the hello message of `hello` and one transport message.
 */
export async function startStandIn (port, { hello = {}, onClient } = {})
{
    const clients = [];
    const server = createServer ((req, res) => res.writeHead (403).end());

    server.on ("upgrade", (req, socket) =>
    {
        const key = req.headers["sec-websocket-key"] ?? "";
        const accept = createHash ("sha1").update (key + guid).digest ("base64");
        socket.write ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      + `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);

        // An instance request (a page listing the instances) is answered as the bridge does and is no client.
        if (/[?&]instance=1(&|$)/.test (req.url))
        {
            const busy = clients.some ((c) => ! c.closed);
            socket.on ("error", () => {});
            socket.on ("data", () => socket.destroy());
            socket.write (textFrame (JSON.stringify ({ type: "instance", app: "quillory-session", version: 1, host: "Stand-in",
                                                       sampleRate: 48000.0, channels: 2, busy, ...hello })));
            setTimeout (() => socket.destroy(), 1000);
            return;
        }

        let rest = Buffer.alloc (0);
        const client = {
            takeover: req.url.includes ("takeover=1"),
            origin: req.headers.origin,
            received: [],
            closed: false,
            send: (b) => { if (! client.closed) socket.write (b); },
            sendText: (t) => client.send (textFrame (t)),
            close: () => { client.closed = true; socket.destroy(); },
        };
        socket.on ("data", (d) =>
        {
            let messages;
            [messages, rest] = readClientFrames (Buffer.concat ([rest, d]));

            for (const m of messages)
                if (m.opcode === 0x1)
                    client.received.push (JSON.parse (m.data.toString ("utf8")));
                else if (m.opcode === 0x8)
                    client.close();
        });
        socket.on ("close", () => { client.closed = true; });
        socket.on ("error", () => {});
        clients.push (client);

        if (onClient)
            onClient (client, req);
        else
            greet (client, hello);
    });

    await new Promise ((resolve, reject) =>
    {
        server.once ("error", reject);
        server.listen (port, "127.0.0.1", resolve);
    });

    return {
        port,
        clients,
        close: () =>
        {
            for (const c of clients)
                c.close();
            return new Promise ((r) => server.close (r));
        },
    };
}

export function helloText (fields = {}, busy = false)
{
    const hello = { type: "hello", app: "quillory-session", version: 1, sampleRate: 48000.0, channels: 2,
                    host: "Stand-in", ...fields };
    if (busy)
        hello.busy = true;
    return JSON.stringify (hello);
}

export function greet (client, fields = {})
{
    client.sendText (helloText (fields));
    client.sendText (JSON.stringify ({ type: "transport", playing: true, bpm: 120.0, ppq: 0.0, bar: 1, beat: 1,
                                       num: 4, den: 4 }));
}

/** Streams a stereo sine of `amplitude` at `rate` to a client in real time, 512 frames a block. */
export function streamSine (client, { rate = 48000, amplitude = 0.5, hz = 440 } = {})
{
    let k = 0;
    const start = Date.now();
    const timer = setInterval (() =>
    {
        if (client.closed)
        {
            clearInterval (timer);
            return;
        }

        const due = Math.floor ((Date.now() - start) / 1000 * rate);

        while (k + 512 <= due)
        {
            const floats = new Float32Array (1024);

            for (let i = 0; i < 512; ++i, ++k)
                floats[2 * i] = floats[2 * i + 1] = amplitude * Math.sin (2 * Math.PI * hz * k / rate);

            client.send (audioFrame (floats));
        }
    }, 5);

    return { stop: () => clearInterval (timer) };
}
