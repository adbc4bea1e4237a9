#!/usr/bin/env python3
"""The Windows build of the host program and the plug-in, run under Wine and tested from the
Linux side: description, pass-through, saved state, the bridge's clients (busy, takeover, a
page that stops reading), its ports, and the plug-in's window on the X display that Wine
draws to. Wine's sockets are the machine's, so Linux clients reach the plug-in on 127.0.0.1;
the listening sockets belong to wineserver, so ports are read from /proc/net/tcp.

Usage: wine_host_test.py HOST_EXE BUNDLE   (run by scripts/test-windows.sh, which sets up
WINEPREFIX, DISPLAY and QUILLORY_HOST_LAUNCHER, and holds the ports)

The audio stream against the counter signal, greeting and transport rates are checked by
tests/clients/websockets_client_test.py, which test-windows.sh runs under Wine as well.
"""

import asyncio
import json
import os
import shlex
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients"))
import bridge_client  # noqa: E402
from bridge_client import ORIGIN, PORTS, RunningHost  # noqa: E402

HOST, BUNDLE = sys.argv[1], sys.argv[2]
LAUNCHER = shlex.split(os.environ.get("QUILLORY_HOST_LAUNCHER", "wine"))


def host_command(*args):
    return [*LAUNCHER, HOST, *args]


def run_host(*args, timeout=60):
    return subprocess.run(host_command(*args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)


def listening_ports():
    """The bridge's ports that something listens on at 127.0.0.1 (or any address)."""
    found = set()
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            address, port = fields[1].split(":")
            if fields[3] == "0A" and address in ("0100007F", "00000000") and int(port, 16) in PORTS:
                found.add(int(port, 16))
    return sorted(found)


def wait_for_ports(count, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        ports = listening_ports()
        if len(ports) >= count:
            return ports
        time.sleep(0.1)
    return listening_ports()


def running_host(*args):
    return RunningHost(host_command("run", BUNDLE, *args))


def read_preset(path):
    """The component state ("Comp" chunk) and class ID of a .vstpreset file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"VST3":
        return None
    class_id = data[8:40].decode("ascii")
    (list_offset,) = struct.unpack_from("<q", data, 40)
    if data[list_offset:list_offset + 4] != b"List":
        return None
    (count,) = struct.unpack_from("<i", data, list_offset + 4)
    chunks = {}
    for i in range(count):
        entry = list_offset + 8 + i * 20
        chunk_id = data[entry:entry + 4].decode("ascii")
        offset, size = struct.unpack_from("<qq", data, entry + 4)
        chunks[chunk_id] = data[offset:offset + size]
    return class_id, chunks.get("Comp")


async def connect(path="/"):
    return await bridge_client.connect(path, max_size=2**22)


async def next_text(ws, timeout=5):
    """The next text message (audio frames in between are skipped), or None at the end."""
    deadline = time.time() + timeout
    try:
        while True:
            message = await asyncio.wait_for(ws.recv(), max(0.01, deadline - time.time()))
            if isinstance(message, str):
                return json.loads(message)
    except (websockets.exceptions.ConnectionClosed, asyncio.TimeoutError):
        return None


def raw_upgrade(port, receive_buffer):
    """A page with a small receive buffer that reads its greeting and then nothing more."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.connect(("127.0.0.1", port))
    s.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
               f"Origin: {ORIGIN}\r\n\r\n").encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = s.recv(4096)
        if not chunk:
            break
        answer += chunk
    return s, answer


def closed_after_draining(s, timeout):
    """Reads what is left; True when the server closed the connection within the timeout."""
    s.settimeout(timeout)
    deadline = time.time() + timeout
    try:
        while time.time() < deadline:
            if not s.recv(1 << 16):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
    return False


class Description(unittest.TestCase):
    def test_identity_parameters_buses_and_program(self):
        result = run_host("describe", BUNDLE)
        self.assertEqual(result.returncode, 0, result.stderr)
        d = json.loads(result.stdout)
        self.assertEqual((d["name"], d["vendor"], d["version"]), ("Quillory Voreziv", "Quillory", "0.1.1"))
        self.assertEqual((d["category"], d["format"]), ("Fx|Tools", "VST3"))
        self.assertEqual((d["isInstrument"], d["acceptsMidi"], d["producesMidi"]), (False, False, False))
        self.assertEqual((d["numInputBuses"], d["numOutputBuses"], d["numInputs"], d["numOutputs"]), (1, 1, 2, 2))
        self.assertTrue(d["hasEditor"])
        self.assertEqual(d["programs"], ["Default"])
        self.assertEqual([p["name"] for p in d["parameters"] if not p["isBypass"]], ["Send gain", "Mute send"])
        gain = next(p for p in d["parameters"] if p["name"] == "Send gain")
        self.assertEqual((gain["minText"], gain["maxText"], gain["defaultText"], gain["label"]), ("-24.0", "12.0", "0.0", "dB"))
        mute = next(p for p in d["parameters"] if p["name"] == "Mute send")
        self.assertEqual((mute["defaultText"], mute["maxText"], mute["numSteps"]), ("Off", "On", 2))
        self.assertEqual(d["layouts"]["stereo/stereo"], True)
        self.assertEqual(d["layouts"]["mono/stereo"], False)

    def test_the_bundle_folder_and_the_module_inside_it_both_load(self):
        module = os.path.join(BUNDLE, "Contents", "x86_64-win", os.path.basename(BUNDLE))
        for path in (BUNDLE, module):
            with self.subTest(path=path):
                self.assertEqual(run_host("describe", path).returncode, 0)
        self.assertEqual(run_host("describe", BUNDLE + "-missing").returncode, 2)


class Passthrough(unittest.TestCase):
    def test_output_equals_input_bit_for_bit(self):
        cases = [
            ("defaults, stereo", []),
            ("send gain -6 dB, muted", ["--set", "sendGain=-6", "--set", "sendMute=1"]),
            ("mono", ["--channels", "1"]),
            ("odd block size, 44.1 kHz", ["--block", "333", "--rate", "44100"]),
            ("rate change mid-run", ["--rate-change", "1:96000"]),
        ]
        for what, extra in cases:
            with self.subTest(what):
                result = run_host("run", BUNDLE, "--seconds", "2", "--speed", "0", "--signal", "counter", "--check-passthrough", *extra)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("READY", result.stdout)

    def test_a_wav_file_plays_through(self):
        # The Windows host has no FLAC or Vorbis: WAV files and its own signals.
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "tone.wav")
            frames = 4800
            samples = b"".join(struct.pack("<hh", v, -v) for v in ((i * 37) % 20000 - 10000 for i in range(frames)))
            with open(path, "wb") as f:
                f.write(b"RIFF" + struct.pack("<I", 36 + len(samples)) + b"WAVEfmt "
                        + struct.pack("<IHHIIHH", 16, 1, 2, 48000, 48000 * 4, 4, 16)
                        + b"data" + struct.pack("<I", len(samples)) + samples)
            result = run_host("run", BUNDLE, "--file", path, "--seconds", "1", "--speed", "0", "--check-passthrough")
            self.assertEqual(result.returncode, 0, result.stderr)


class State(unittest.TestCase):
    def test_save_with_gain_and_mute_restore_and_read_back(self):
        with tempfile.TemporaryDirectory() as folder:
            saved = os.path.join(folder, "saved.vstpreset")
            result = run_host("state", BUNDLE, "--save", saved, "--set", "sendGain=-6", "--set", "sendMute=1")
            self.assertEqual(result.returncode, 0, result.stderr)

            class_id, component = read_preset(saved)
            self.assertEqual(class_id, "ABCDEF019182FAEB516C727951795373")
            self.assertIn(b'<PARAM id="sendGain" value="-6.0"/>', component)
            self.assertIn(b'<PARAM id="sendMute" value="1.0"/>', component)

            loaded = run_host("state", BUNDLE, "--load", saved)
            self.assertEqual(loaded.returncode, 0, loaded.stderr)
            texts = {p["name"]: p["text"] for p in json.loads(loaded.stdout)}
            self.assertEqual((texts["Send gain"], texts["Mute send"]), ("-6.0", "On"))

            # A run that restores the state and saves it at its end keeps it as it was.
            again = os.path.join(folder, "again.vstpreset")
            result = run_host("run", BUNDLE, "--seconds", "0.5", "--speed", "0", "--load-state", saved, "--save-state", again)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(read_preset(again)[1], component)

    def test_a_file_that_is_no_preset_is_refused(self):
        with tempfile.NamedTemporaryFile(suffix=".vstpreset") as garbage:
            garbage.write(b"VST3 but not really a preset")
            garbage.flush()
            self.assertEqual(run_host("state", BUNDLE, "--load", garbage.name).returncode, 2)


class Ports(unittest.TestCase):
    def setUp(self):
        if listening_ports():
            self.skipTest(f"the bridge's ports are taken: {listening_ports()}")

    def test_two_instances_get_the_first_two_ports_and_free_them_at_exit(self):
        with running_host("--signal", "silence", "--seconds", "8") as first:
            self.assertEqual(wait_for_ports(1), [47231])
            with running_host("--signal", "silence", "--seconds", "6") as second:
                self.assertEqual(wait_for_ports(2), [47231, 47232])
                self.assertEqual(second.wait(), 0)
            self.assertEqual(first.wait(), 0)

        deadline = time.time() + 5
        while listening_ports() and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(listening_ports(), [])


class Clients(unittest.TestCase):
    def test_a_second_page_is_busy_and_a_takeover_replaces_the_first(self):
        async def session():
            first = await connect()
            hello = await next_text(first)
            self.assertEqual(hello["type"], "hello")
            self.assertNotIn("busy", hello)

            busy = await connect()
            busy_hello = await next_text(busy)
            self.assertEqual(busy_hello["type"], "hello")
            self.assertEqual(busy_hello.get("busy"), True)
            self.assertIsNone(await next_text(busy))  # and closed
            self.assertEqual((await next_text(first))["type"], "transport")  # the first goes on

            second = await connect("/?takeover=1")
            told = []
            while (message := await next_text(first)) is not None:
                told.append(message["type"])
            self.assertEqual(told[-1:], ["taken"])

            self.assertNotIn("busy", await next_text(second))
            self.assertEqual((await next_text(second))["type"], "transport")
            await second.close()

        with running_host("--signal", "counter", "--seconds", "60"):
            asyncio.run(session())

    def test_transport_messages_ten_a_second_while_playing_one_while_stopped(self):
        async def count_transports(seconds):
            ws = await connect()
            self.assertEqual((await next_text(ws))["type"], "hello")
            seen = []
            deadline = time.time() + seconds
            while time.time() < deadline:
                message = await next_text(ws, max(0.01, deadline - time.time()))
                if message is not None and message["type"] == "transport":
                    seen.append(message)
            await ws.close()
            return seen

        # Generous bounds: the machine is shared, Wine's timers are the system's.
        for args, seconds, low, high, playing in ((["--bpm", "90", "--timesig", "3/4"], 3, 20, 40, True),
                                                 (["--stopped"], 3.5, 2, 5, False)):
            with self.subTest(args=args):
                with running_host("--signal", "silence", "--seconds", "30", *args):
                    seen = asyncio.run(count_transports(seconds))
                self.assertTrue(low <= len(seen) <= high, len(seen))
                self.assertTrue(all(t["playing"] == playing for t in seen))
                if playing:
                    self.assertEqual((seen[-1]["bpm"], seen[-1]["num"], seen[-1]["den"]), (90.0, 3, 4))
                    self.assertGreater(seen[-1]["ppq"], seen[0]["ppq"])
                else:
                    self.assertEqual(seen[-1]["ppq"], seen[0]["ppq"])

    def test_a_page_that_stops_reading_is_dropped_and_the_next_served(self):
        # At 192 kHz the stalled page's buffers fill within seconds.
        with running_host("--signal", "counter", "--rate", "192000", "--seconds", "60"):
            port = wait_for_ports(1)[0]
            stalled, answer = raw_upgrade(port, 4096)
            self.assertIn(b" 101 ", answer)

            async def served_page():
                # Newcomers are busy while the stalled page still counts as served.
                deadline = time.time() + 30
                while time.time() < deadline:
                    ws = await connect()
                    hello = await next_text(ws)
                    if hello is not None and not hello.get("busy"):
                        transport = await next_text(ws)
                        await ws.close()
                        return hello, transport
                    await ws.close()
                    await asyncio.sleep(0.5)
                return None, None

            hello, transport = asyncio.run(served_page())
            self.assertIsNotNone(hello, "the stalled page was never dropped")
            self.assertEqual(hello["type"], "hello")
            self.assertEqual(transport["type"], "transport")
            self.assertTrue(closed_after_draining(stalled, 10), "the stalled page's connection is still open")
            stalled.close()


def screenshot(display):
    """The root window as (width, height, rows of 0xRRGGBB): xwd reads it, ImageMagick
    turns it into plain RGB whatever the server's pixel format."""
    dump = subprocess.run(["xwd", "-root", "-silent", "-display", display], stdout=subprocess.PIPE, check=True).stdout
    width, height = struct.unpack_from(">II", dump, 16)
    rgb = subprocess.run(["convert", "xwd:-", "-depth", "8", "rgb:-"], input=dump, stdout=subprocess.PIPE, check=True).stdout
    rows = []
    for y in range(height):
        line = rgb[3 * width * y:3 * width * (y + 1)]
        rows.append([(line[i] << 16) | (line[i + 1] << 8) | line[i + 2] for i in range(0, 3 * width, 3)])
    return width, height, rows


class Window(unittest.TestCase):
    BACKGROUND, CARD, WAITING_DOT = 0x1B1B1B, 0x252525, 0xC7B596
    WIDTH, HEIGHT = 440, 252

    def test_opens_at_its_size_showing_the_waiting_state(self):
        display = os.environ.get("DISPLAY")
        if not display:
            self.skipTest("no X display")

        with running_host("--window", "--signal", "silence", "--seconds", "60"):
            # Painted by the plug-in's message loop a little after the window opens.
            box = None
            for _ in range(100):
                width, height, rows = screenshot(display)
                hits = [(x, y) for y, row in enumerate(rows) for x, v in enumerate(row) if v == self.BACKGROUND]
                if hits:
                    xs, ys = [x for x, _ in hits], [y for _, y in hits]
                    box = (min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1)
                    if box[2] >= self.WIDTH - 2 and box[3] >= self.HEIGHT - 2 and rows[box[1] + 95][box[0] + 39] == self.WAITING_DOT:
                        break
                time.sleep(0.1)

            self.assertIsNotNone(box, "the window's background never showed")
            left, top, w, h = box
            self.assertTrue(self.WIDTH - 2 <= w <= self.WIDTH and self.HEIGHT - 2 <= h <= self.HEIGHT, box)

            def at(x, y):
                return rows[top + y][left + x]

            # The status card (x 18-307, y 72-155) with its dot in the waiting colour at
            # its top left (centre 39, 95); the empty send meter below it (y 188-195).
            # Text is left alone: Windows builds draw it with GDI, not as on Linux.
            self.assertEqual([at(x, y) for x, y in ((38, 94), (39, 95), (40, 96))], [self.WAITING_DOT] * 3)
            self.assertEqual([at(x, y) for x, y in ((30, 150), (300, 80), (200, 150))], [self.CARD] * 3)
            self.assertEqual([at(x, 192) for x in (40, 160, 290)], [self.CARD] * 3)
            self.assertEqual([at(x, y) for x, y in ((5, 5), (10, 240), (430, 245))], [self.BACKGROUND] * 3)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
