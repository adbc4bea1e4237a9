#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/: requests as
browsers send them, client frames, status messages and saved states. The handshake and
frame seeds end with the bytes that the targets take as their piece-size seed (and, for
frames, the failing-ping selector), as the targets read their input from the end."""

import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
corpus = os.path.join(here, "corpus")


def write(target, name, data):
    folder = os.path.join(corpus, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def request(origin="https://quillory.app", path="/", method="GET", extra="", key="dGhlIHNhbXBsZSBub25jZQ=="):
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:47231\r\n"
    if method == "GET":
        head += "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        if key:
            head += f"Sec-WebSocket-Key: {key}\r\n"
    if origin:
        head += f"Origin: {origin}\r\n"
    head += "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36\r\n"
    head += extra + "\r\n"
    return head.encode()


# Handshake: the request, then 4 bytes of piece-size seed.
seeds = [1, 0x9E3779B9, 7, 123456]
handshakes = {
    "upgrade-production": request(),
    "upgrade-localhost": request("http://localhost:5173"),
    "upgrade-loopback": request("http://127.0.0.1:8080"),
    "upgrade-takeover": request("https://quillory-dev.web.app", "/?takeover=1"),
    "upgrade-extensions": request("https://quillory.web.app", extra="Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"),
    "upgrade-lowercase": request("https://quillory.firebaseapp.com").decode().lower().encode(),
    "upgrade-no-key": request(key=""),
    "upgrade-foreign-origin": request("https://quillory.app.example.com"),
    "upgrade-no-origin": request(origin=""),
    "preflight": request(method="OPTIONS", extra="Access-Control-Request-Method: GET\r\nAccess-Control-Request-Private-Network: true\r\n"),
    "preflight-foreign": request("https://example.com", method="OPTIONS"),
    "bare-newlines": request().replace(b"\r\n", b"\n"),
    "plain-get": b"GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n",
    "head-cut-short": request()[:60],
}
for i, (name, data) in enumerate(handshakes.items()):
    write("handshake", name, data + struct.pack("<I", seeds[i % len(seeds)]))


# Frames: a stream of client frames, then 4 bytes of seed and a failing-ping byte.
def frame(opcode, payload, masked=True, fin=True, length_form=None):
    out = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    bit = 0x80 if masked else 0
    form = length_form or (7 if n < 126 else 16 if n <= 65535 else 64)
    if form == 7:
        out += bytes([bit | n])
    elif form == 16:
        out += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        out += bytes([bit | 127]) + struct.pack(">Q", n)
    if masked:
        key = bytes([0x37, 0xFA, 0x21, 0x3D])
        out += key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    else:
        out += payload
    return out


status = b'{"type":"status","sharing":true,"song":"Summer Rain"}'
frames = {
    "status": frame(1, status),
    "ping-pong-status": frame(9, b"hi") + frame(0xA, b"") + frame(1, status),
    "binary-then-close": frame(2, bytes(300), length_form=16) + frame(8, b"\x03\xe8bye"),
    "unmasked-text": frame(1, status, masked=False),
    "fragmented": frame(1, status[:10], fin=False) + frame(0, status[10:]),
    "long-form-lengths": frame(1, status, length_form=64) + frame(1, b"x" * 200, length_form=16),
    "too-large": frame(2, b"", length_form=64)[:2] + struct.pack(">Q", 65537) + b"\0\0\0\0",
    "after-close": frame(8, b"") + frame(1, status),
    "many-pings": b"".join(frame(9, bytes([i])) for i in range(12)),
}
for i, (name, data) in enumerate(frames.items()):
    write("frames", name, data + struct.pack("<I", seeds[i % len(seeds)]) + bytes([i % 8]))

# Messages: text frame payloads.
messages = {
    "status": status,
    "status-minimal": b'{"type":"status"}',
    "status-not-sharing": b'{"type":"status","sharing":false,"song":null,"extra":[1,2,{"a":3}]}',
    "status-long-song": b'{"type":"status","sharing":true,"song":"' + "\u00e9\u4e2d\U0001F3B5".encode() * 60 + b'"}',
    "status-escapes": b'{"type":"st\\u0061tus","sharing":1,"song":"A\\"B\\\\C\\n\\ud83c\\udfb5"}',
    "wrong-type": b'{"type":"Status","sharing":true}',
    "hello": b'{"type":"hello"}',
    "array": b'[{"type":"status"}]',
    "not-json": b"hello",
    "nested": b'{"type":"status","song":' + b"[" * 40 + b"]" * 40 + b"}",
}
for name, data in messages.items():
    write("messages", name, data)


# States: the block that the plug-in saves, and relatives of it.
def state(xml, magic=0x21324356):
    text = xml.encode()
    return struct.pack("<II", magic, len(text) + 1) + text + b"\0"


declaration = '<?xml version="1.0" encoding="UTF-8"?> '
params = '<PARAM id="sendGain" value="{}"/><PARAM id="sendMute" value="{}"/>'
states = {
    "fresh": state(declaration + "<QuilloryVoreziv>" + params.format("0.0", "0.0") + "</QuilloryVoreziv>"),
    "set": state(declaration + "<QuilloryVoreziv>" + params.format("-6.5", "1.0") + "</QuilloryVoreziv>"),
    "capitals": state("<QUILLORYVOREZIV>" + params.format("3", "0") + "</QUILLORYVOREZIV>"),
    "mute-only": state('<QuilloryVoreziv><PARAM id="sendMute" value="1"/></QuilloryVoreziv>'),
    "out-of-range": state("<QuilloryVoreziv>" + params.format("1e9", "-5") + "</QuilloryVoreziv>"),
    "other-root": state("<Other>" + params.format("-3", "1") + "</Other>"),
    "unknown-id": state('<QuilloryVoreziv><PARAM id="other" value="5"/><PARAM/><PARAM id="sendGain"/></QuilloryVoreziv>'),
    "nested": state("<QuilloryVoreziv>" + "<a>" * 50 + "</a>" * 50 + "</QuilloryVoreziv>"),
    "wrong-magic": state("<QuilloryVoreziv/>", 0x21324357),
    "zero-length": struct.pack("<II", 0x21324356, 0) + b"<QuilloryVoreziv/>\0",
    "huge-length": struct.pack("<II", 0x21324356, 0xFFFFFFFF) + b"<QuilloryVoreziv/>",
    "indented": state(declaration.strip() + '\n<QuilloryVoreziv>\n  <PARAM id="sendGain" value="-23.89999961853027"/>\n'
                      '  <PARAM id="sendMute" value="1.0"/>\n</QuilloryVoreziv>\n'),
    "quotes-and-order": state("<QuilloryVoreziv><PARAM value='1.2e-6' id='sendGain' /><PARAM id = \"sendMute\" value='0'></PARAM></QuilloryVoreziv>"),
    "references": state('<QuilloryVoreziv><PARAM id="send&#71;a&#x69;n" value="&#x2D;3" note="&amp;&lt;&gt;&quot;&apos;"/></QuilloryVoreziv>'),
    "later-version": state('<QuilloryVoreziv version="2"><Meta/><PARAM id="sendGain" value="4" unit="dB"/><Note>a &amp; b</Note></QuilloryVoreziv>'),
    "between-steps": state('<QuilloryVoreziv><PARAM id="sendGain" value="-7.52"/><PARAM id="sendMute" value="0.8"/></QuilloryVoreziv>'),
    "comment": state("<QuilloryVoreziv><!-- x -->" + params.format("-3", "1") + "</QuilloryVoreziv>"),
}
for name, data in states.items():
    write("state", name, data)
