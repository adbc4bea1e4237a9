#!/usr/bin/env python3
"""A WebSocket client that nobody here wrote (the websockets package) against the plug-in
running in the host program: greeting, transport, ping, status, a clean close, and the
audio stream checked sample by sample against the host's deterministic counter signal,
also across a sample-rate change.

Usage: websockets_client_test.py HOST_PROGRAM BUNDLE

QUILLORY_HOST_LAUNCHER, when set, is put before the host program's command (the Windows
build runs it as "wine").
"""

import asyncio
import json
import os
import shlex
import socket
import struct
import sys
import time
import unittest

from bridge_client import PORTS, RunningHost, connect

HOST, BUNDLE = sys.argv[1], sys.argv[2]
LAUNCHER = shlex.split(os.environ.get("QUILLORY_HOST_LAUNCHER", ""))


def expected_left(k):
    return (k % 65536) / 65536.0


def running_host(*args):
    return RunningHost([*LAUNCHER, HOST, "run", BUNDLE, "--signal", "counter", *args])


def held_bridge_port(patience=5.0):
    """The first of the bridge's ports that another program listens on, or 0 when all are free.
    connect() takes the first port that answers, so these tests need the whole range. A port
    still held after patience seconds counts: the host of the test before may still be letting
    its port go (under Wine, wineserver closes it a moment after the program ends)."""
    deadline = time.time() + patience
    while True:
        held = next((port for port in PORTS if not can_listen(port)), 0)
        if held == 0 or time.time() > deadline:
            return held
        time.sleep(0.1)


def can_listen(port):
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
            probe.listen(1)
            return True
        except OSError:
            return False


class Stream:
    """Follows the counter through the binary frames and reports any seam."""

    def __init__(self):
        self.next_k = None
        self.frames = 0

    def take(self, payload):
        assert len(payload) % 8 == 0 and 0 < len(payload) <= 8192, len(payload)
        samples = struct.unpack(f"<{len(payload) // 4}f", payload)
        for i in range(0, len(samples), 2):
            left, right = samples[i], samples[i + 1]
            assert right == -left, (left, right)
            k = round(left * 65536)
            assert expected_left(k) == left, left
            if self.next_k is not None:
                assert k == self.next_k % 65536, f"gap: expected {self.next_k % 65536}, got {k}"
            self.next_k = k + 1
            self.frames += 1


class WebSocketsClient(unittest.TestCase):
    def setUp(self):
        held = held_bridge_port()
        if held:
            self.skipTest(f"port {held} is held by another program: these tests need 47231-47235 free")

    def test_greeting_ping_status_and_gapless_audio(self):
        async def session():
            ws = await connect()
            hello = json.loads(await ws.recv())
            self.assertEqual(hello["type"], "hello")
            self.assertEqual(hello["app"], "quillory-session")
            self.assertEqual(hello["version"], 1)
            self.assertEqual(hello["sampleRate"], 48000.0)
            self.assertEqual(hello["channels"], 2)
            self.assertNotIn("busy", hello)

            transport = json.loads(await ws.recv())
            self.assertEqual(transport["type"], "transport")
            self.assertEqual((transport["num"], transport["den"]), (4, 4))

            pong = await ws.ping(b"abc")
            await asyncio.wait_for(pong, 5)

            await ws.send(json.dumps({"type": "status", "sharing": True, "song": "Summer Rain"}))

            stream, transports = Stream(), []
            deadline = time.time() + 3
            while time.time() < deadline:
                message = await ws.recv()
                if isinstance(message, bytes):
                    stream.take(message)
                else:
                    transports.append(json.loads(message))

            self.assertGreater(stream.frames, 48000)  # about 3 s at 48 kHz, gapless
            self.assertTrue(all(t["playing"] for t in transports))
            self.assertTrue(all(t["bpm"] == 120.0 for t in transports))
            self.assertGreaterEqual(len(transports), 10)  # every ~100 ms while playing
            await ws.close()

        with running_host("--seconds", "60"):
            asyncio.run(session())

    def test_rate_change_is_announced_and_the_stream_goes_on(self):
        async def session():
            ws = await connect()
            self.assertEqual(json.loads(await ws.recv())["sampleRate"], 48000.0)

            before, after, announced = Stream(), Stream(), None
            deadline = time.time() + 6
            while time.time() < deadline and after.frames < 44100:
                message = await ws.recv()
                if isinstance(message, bytes):
                    (after if announced else before).take(message)
                elif json.loads(message)["type"] == "format":
                    self.assertIsNone(announced)
                    announced = message

            self.assertEqual(announced, '{"type":"format","sampleRate":44100}')
            self.assertGreater(before.frames, 0)
            self.assertGreaterEqual(after.frames, 44100)
            await ws.close()

        with running_host("--seconds", "60", "--rate-change", "1:44100"):
            asyncio.run(session())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
