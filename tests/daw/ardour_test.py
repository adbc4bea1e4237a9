#!/usr/bin/env python3
"""The built bundle inside a DAW that nobody here wrote: Ardour 7 from Debian, headless.

ardour7-lua runs ardour-session.lua (beside this file) with the dummy audio backend, whose
"Sine Wave" device plays a steady sine on the inputs of a stereo track that has the plug-in
inserted. This script tells it what to do, one command at a time, while a `websockets` client
reads the plug-in's stream: the session is created, rolls, stops, mutes the send, is saved with
the send at -6 dB and muted, closed and opened again, and unmuted. Then a second session with two
tracks, each with the plug-in, its own name and colour and its own level: instance requests to both
ports, a page served by each, and a rename. The scenario runs once; each test below checks one part
of what it recorded.

Usage: ardour_test.py BUNDLE              a copy of BUNDLE goes into the private ~/.vst3
       ardour_test.py --installed BUNDLE  BUNDLE is where a package installed it (a folder
                                          that Ardour searches, such as /usr/lib/vst3), and
                                          is used from there; nothing goes into ~/.vst3
"""

import asyncio
import json
import itertools
import math
import os
import queue
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import websockets

INSTALLED = sys.argv[1:2] == ["--installed"]
BUNDLE = os.path.abspath(sys.argv[-1])
SESSION_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ardour-session.lua")
LUA_SESSION = "ardour7-lua"
SCANNER = "/usr/lib/ardour7/ardour-vst3-scanner"
PLUGIN = "Quillory Voreziv"
PORTS = range(47231, 47236)
ORIGIN = "http://localhost:5173"
RATE = 48000
# Ardour's peak meter, read while the session runs, can sit a few hundredths of a dB under the peak of
# what the track played (0.051 dB seen once); a gain the plug-in got wrong is far more than this.
METER_DB = 0.15

# The host's values of the two parameters (normalised, as a VST3 host sets them): the send
# gain spans -24..+12 dB.
GAIN_0DB = 24 / 36
GAIN_MINUS_6DB = 18 / 36

# Options for a private Ardour configuration: the dummy backend is hidden by default.
ARDOUR_CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="hide-dummy-backend" value="0"/>
  </Config>
</Ardour>
"""


def free_ports():
    free = []
    for port in PORTS:
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
                free.append(port)
            except OSError:
                pass
    return free


def db(x):
    return 20 * math.log10(x) if x > 0 else -math.inf


class Ardour:
    """ardour7-lua running the session script; `command` sends one line and returns the
    script's "@" lines up to its "@ok" (an "@error" raises)."""

    def __init__(self, home):
        self.home = home
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_DATA_HOME=os.path.join(home, ".local/share"))
        self.process = subprocess.Popen([LUA_SESSION, SESSION_SCRIPT], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, env=env)
        self.lines = queue.Queue()
        self.log = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        try:
            self._expect("ready", 60)
        except Exception:
            self.quit()
            raise

    def _read(self):
        for line in self.process.stdout:
            self.log.append(line.rstrip("\n"))
            if line.startswith("@"):
                self.lines.put(line[1:].rstrip("\n").split(" "))
        self.lines.put(None)

    def _expect(self, word, timeout):
        answers = []
        deadline = time.time() + timeout
        while True:
            try:
                words = self.lines.get(timeout=max(0.0, deadline - time.time()))
            except queue.Empty:
                raise RuntimeError(f"no answer to {word!r} from Ardour:\n" + self.tail()) from None
            if words is None:
                raise RuntimeError(f"Ardour ended while waiting for {word!r}:\n" + self.tail())
            if words[0] == "error":
                raise RuntimeError("Ardour: " + " ".join(words[1:]) + "\n" + self.tail())
            if words[0] in ("ok", "ready"):
                return answers
            answers.append(words)

    def command(self, *words, timeout=30):
        self.process.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.process.stdin.flush()
        return self._expect(words[0], timeout)

    def params(self):
        return [(int(w[1]), float(w[2]), " ".join(w[3:])) for w in self.command("params")]

    def meter(self):
        return float(self.command("meter")[0][1])

    def quit(self):
        """Ends the interpreter; returns its exit code."""
        try:
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
        except OSError:
            pass
        try:
            code = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        self.reader.join(10)
        self.process.stdout.close()
        return code

    def tail(self):
        return "\n".join(self.log[-40:])


class Recorder:
    """Reads one connection to the end, keeping every message with its arrival time."""

    def __init__(self, ws):
        self.ws = ws
        self.texts = []  # (time, message)
        self.audio = []  # (time, left samples, right samples)
        self.task = asyncio.create_task(self._run())

    async def _run(self):
        try:
            async for message in self.ws:
                now = time.monotonic()
                if isinstance(message, bytes):
                    samples = struct.unpack(f"<{len(message) // 4}f", message)
                    self.audio.append((now, samples[0::2], samples[1::2]))
                else:
                    self.texts.append((now, json.loads(message)))
        except websockets.exceptions.ConnectionClosed:
            pass

    def transports(self, start=0.0, end=math.inf):
        return [(t, m) for t, m in self.texts if m["type"] == "transport" and start <= t < end]

    def samples(self, start=0.0, end=math.inf):
        left, right = [], []
        for t, l, r in self.audio:
            if start <= t < end:
                left += l
                right += r
        return left, right


async def connect(ports):
    for port in ports:
        try:
            ws = await websockets.connect(f"ws://127.0.0.1:{port}/", origin=ORIGIN, max_size=2**20)
            return port, ws
        except (OSError, websockets.exceptions.InvalidHandshake):
            continue
    raise RuntimeError(f"no bridge on any of the ports {ports}")


def port_is_free(port):
    """Nothing listens there, and a listener like the bridge's could take it."""
    with socket.socket() as s:
        if s.connect_ex(("127.0.0.1", port)) == 0:
            return False
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            s.listen()
            return True
        except OSError:
            return False


def install_bundle(home):
    """A copy of the bundle in the private ~/.vst3 (or, with --installed, the bundle where it
    is), indexed by Ardour's own scanner: the Lua session tool reads only that index. The
    index counts as current only when it is newer than the plug-in's binary, by a whole
    second (a package's files carry the time they were packed)."""
    if INSTALLED:
        target = BUNDLE
    else:
        target = os.path.join(home, ".vst3", os.path.basename(BUNDLE))
        shutil.copytree(BUNDLE, target)
        past = time.time() - 60
        for root, dirs, files in os.walk(target):
            for name in dirs + files:
                os.utime(os.path.join(root, name), (past, past))
    os.makedirs(os.path.join(home, ".config", "ardour7"))
    with open(os.path.join(home, ".config", "ardour7", "config"), "w") as f:
        f.write(ARDOUR_CONFIG)
    scan = subprocess.run([SCANNER, target], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, HOME=home, XDG_CACHE_HOME=os.path.join(home, ".cache"),
                                   LD_LIBRARY_PATH="/usr/lib/ardour7"))
    if f"Found Plugin: {PLUGIN}" not in scan.stdout + scan.stderr:
        raise RuntimeError("Ardour's scanner did not find the plug-in:\n" + scan.stdout + scan.stderr)


class Observations:
    """What one pass through the scenario saw."""


async def scenario(ardour, folder, ports, seen):
    seen.params_new = ardour.params()

    # First session: stopped, rolling, stopped again, send muted.
    seen.port, ws = await connect(ports)
    first = seen.first = Recorder(ws)
    await asyncio.sleep(3.3)
    seen.meter = await asyncio.to_thread(ardour.meter)
    seen.roll = time.monotonic()
    await asyncio.to_thread(ardour.command, "roll")
    await asyncio.sleep(3.0)
    seen.stop = time.monotonic()
    await asyncio.to_thread(ardour.command, "stop")
    await asyncio.sleep(0.5)
    seen.mute = time.monotonic()
    await asyncio.to_thread(ardour.command, "set", 1, 1)
    await asyncio.sleep(1.5)
    await asyncio.to_thread(ardour.command, "set", 0, GAIN_MINUS_6DB)
    await asyncio.to_thread(ardour.command, "save")
    seen.close_first = time.monotonic()
    await asyncio.to_thread(ardour.command, "close")
    await asyncio.wait_for(first.task, 10)  # the plug-in ends the connection as it goes
    seen.port_free_after_first = port_is_free(seen.port)

    # The saved session again: still muted at -6 dB; then unmuted.
    await asyncio.to_thread(ardour.command, "open", folder, "daw-test")
    seen.params_reopened = ardour.params()
    seen.port_reopened, ws = await connect(ports)
    second = seen.second = Recorder(ws)
    await asyncio.sleep(1.0)
    seen.unmute = time.monotonic()
    await asyncio.to_thread(ardour.command, "set", 1, 0)
    await asyncio.sleep(1.5)
    seen.meter_reopened = await asyncio.to_thread(ardour.meter)
    await asyncio.to_thread(ardour.command, "close")
    await asyncio.wait_for(second.task, 10)
    seen.port_free_after_second = port_is_free(seen.port_reopened)


# The second session: two tracks with the plug-in, each its own name, colour and signal: the dummy's sines
# at their level and trimmed by 12 dB (the sines' frequencies are drawn at random, and may come out alike);
# then the first is renamed.
TRACKS = [("Lead Vocal", "3366ccff", 0, "#3366cc"), ("Bass", "cc3300ff", -12, "#cc3300")]
RENAMED = "Lead Vocal 2"


async def ask_instance(port):
    """An instance request, as the client makes one: a path of its own, instance=1 in its query; the one
    message that comes, then the client closes."""
    async with websockets.connect(f"ws://127.0.0.1:{port}/list-{os.urandom(4).hex()}?instance=1", origin=ORIGIN,
                                  close_timeout=2) as ws:
        return json.loads(await asyncio.wait_for(ws.recv(), 5))


async def tracks_scenario(ardour, folder, ports, seen):
    await asyncio.to_thread(ardour.command, "session", folder, "tracks-test", PLUGIN)
    for name, colour, trim, _ in TRACKS:
        await asyncio.to_thread(ardour.command, "addtrack", colour, 1, 2, trim, name)
    await asyncio.sleep(1.0)

    both = ports[:2]
    seen.instances_idle = [await ask_instance(port) for port in both]
    seen.pages = {}
    for port in both:
        _, ws = await connect([port])
        seen.pages[port] = Recorder(ws)
    await asyncio.sleep(1.5)
    seen.instances_served = [await ask_instance(port) for port in both]

    seen.rename = time.monotonic()
    await asyncio.to_thread(ardour.command, "rename", 1, RENAMED)
    await asyncio.sleep(1.5)
    await asyncio.to_thread(ardour.command, "close")
    for recorder in seen.pages.values():
        await asyncio.wait_for(recorder.task, 10)


def expected_bar_and_beat(ppq, num, den):
    """Bars of the meter counted from ppq 0, beats counted within the bar, both from 1; near a
    bar or beat line both neighbours count as right."""
    beat_length = 4.0 / den
    bar_length = num * beat_length
    answers = set()
    for nudge in (-1e-6, 0.0, 1e-6):
        p = ppq + nudge
        bar = math.floor(p / bar_length)
        beat = math.floor((p - bar * bar_length) / beat_length)
        answers.add((bar + 1, min(beat + 1, num)))
    return answers


def seam(samples):
    """Index of the first sample where a steady sine (the dummy backend's input, whose
    frequency differs from port to port) is broken, or None. Three successive samples of a sine
    satisfy x[n-1] + x[n+1] = c x[n] with c = 2 cos (w); a lost block breaks that in value or in
    slope, by far more than the rounding of 32-bit floats."""
    inner = range(1, len(samples) - 1)
    c = sum(samples[n] * (samples[n - 1] + samples[n + 1]) for n in inner) / sum(samples[n] ** 2 for n in inner)
    for n in inner:
        if abs(samples[n - 1] + samples[n + 1] - c * samples[n]) > 1e-5:
            return n
    return None


class ArdourSession(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quillory-ardour-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        ports = free_ports()
        if not ports:
            raise unittest.SkipTest("ports 47231-47235 are all taken by other programs")
        if len(ports) < len(PORTS):
            print(f"ports taken by other programs: {sorted(set(PORTS) - set(ports))}", file=sys.stderr)

        home = os.path.join(cls.tmp, "home")
        install_bundle(home)
        cls.private_vst3 = os.path.join(home, ".vst3")
        folder = os.path.join(cls.tmp, "session")
        ardour = Ardour(home)
        seen = cls.seen = Observations()
        exit_code = None
        try:
            ardour.command("new", folder, "daw-test", PLUGIN)
            asyncio.run(scenario(ardour, folder, ports, seen))
            if len(ports) >= 2:
                asyncio.run(tracks_scenario(ardour, os.path.join(cls.tmp, "tracks"), ports, seen))
        except Exception:
            print(ardour.tail(), file=sys.stderr)
            raise
        finally:
            exit_code = ardour.quit()
        if exit_code != 0:
            # This Ardour version has crashed on the way out of a Lua session now and then;
            # everything to check has been recorded by now.
            print(f"note: Ardour ended with {exit_code} after the checks:\n{ardour.tail()}", file=sys.stderr)

    def test_the_plugin_loads_with_its_two_parameters(self):
        # The framework adds the host's bypass switch to the plug-in's own two.
        params = {label: value for _, value, label in self.seen.params_new}
        self.assertEqual(sorted(params), ["Bypass", "Mute send", "Send gain"])
        self.assertAlmostEqual(params["Send gain"], GAIN_0DB, places=5)
        self.assertEqual(params["Mute send"], 0.0)

    @unittest.skipUnless(INSTALLED, "the bundle was copied into the private ~/.vst3")
    def test_the_installed_bundle_is_used_where_it_is(self):
        self.assertFalse(os.path.exists(self.private_vst3))

    def test_hello(self):
        for recorder in (self.seen.first, self.seen.second):
            t, hello = recorder.texts[0]
            self.assertEqual(hello["type"], "hello")
            self.assertEqual(hello["app"], "quillory-session")
            self.assertEqual(hello["sampleRate"], float(RATE))
            self.assertEqual(hello["channels"], 2)
            self.assertNotIn("busy", hello)
            # The framework can't tell Ardour's session tool from its file name; Ardour names
            # itself through the VST3 host-application interface.
            self.assertEqual(hello["host"], "Ardour")

    def test_transport_about_ten_a_second_rolling_and_one_stopped(self):
        seen = self.seen
        stopped = seen.first.transports(end=seen.roll)
        rolling = [(t, m) for t, m in seen.first.transports(seen.roll, seen.close_first) if m["playing"]]
        stopped_after = [(t, m) for t, m in seen.first.transports(seen.stop, seen.close_first) if not m["playing"]]

        self.assertTrue(all(not m["playing"] for _, m in stopped))
        self.assertTrue(all(t < seen.stop + 0.5 for t, _ in rolling))
        self.assertGreaterEqual(len(stopped), 3)
        self.assertGreaterEqual(len(rolling), 20)
        for messages, low, high in ((stopped, 0.9, 1.3), (rolling, 0.08, 0.16)):
            gaps = [b[0] - a[0] for a, b in zip(messages, messages[1:])]
            self.assertTrue(low <= statistics.median(gaps) <= high, gaps)

        # The stop is told at once.
        self.assertTrue(stopped_after)
        self.assertLess(stopped_after[0][0] - seen.stop, 0.5)
        # The first message comes with the hello; where Ardour had not yet run the plug-in's first block
        # then, it holds the fields' initial values (no tempo, position 0). From the first block on, the
        # host's tempo and signature.
        initial = [m for _, m in itertools.takewhile(
            lambda tm: (tm[1]["bpm"], tm[1]["ppq"], tm[1]["playing"]) == (0.0, 0.0, False), stopped)]
        self.assertLess(len(initial), len(stopped) - 1, stopped)
        for t, m in rolling + stopped[len(initial):] + stopped_after:
            self.assertEqual((m["bpm"], m["num"], m["den"]), (120.0, 4, 4), m)
        ppqs = [m["ppq"] for _, m in rolling]
        self.assertEqual(ppqs, sorted(ppqs))
        self.assertLess(ppqs[0], 0.5)
        self.assertGreater(ppqs[-1], 4.5)  # into the second bar

    def test_bar_and_beat_agree_with_ppq(self):
        messages = [m for recorder in (self.seen.first, self.seen.second) for _, m in recorder.transports()]
        wrong = [(m["ppq"], m["bar"], m["beat"]) for m in messages
                 if (m["bar"], m["beat"]) not in expected_bar_and_beat(m["ppq"], m["num"], m["den"])]
        self.assertEqual(wrong, [], f"(ppq, bar, beat) wrong in {len(wrong)} of {len(messages)} transport messages")
        self.assertGreaterEqual(len({math.floor(m["ppq"]) for m in messages}), 5)  # several beats of two bars

    def test_the_audio_while_rolling_is_the_input_sine_without_a_lost_block(self):
        seen = self.seen
        left, right = seen.first.samples(seen.roll, seen.stop)
        self.assertGreater(len(left), 2 * RATE)
        for name, channel in (("left", left), ("right", right)):
            with self.subTest(name):
                self.assertIsNone(seam(channel))
                self.assertAlmostEqual(db(max(map(abs, channel))), seen.meter, delta=METER_DB)
        self.assertGreater(seen.meter, -30)  # the dummy's sine, -18 dBFS

    def test_mute_through_the_host_silences_the_send(self):
        seen = self.seen
        left, right = seen.first.samples(seen.mute, seen.close_first)
        last_sound = max((i for i, (l, r) in enumerate(zip(left, right)) if l or r), default=-1)
        self.assertLess(last_sound, 0.5 * RATE)  # the gain's ramp and what was queued, with room for a busy machine
        self.assertGreater(len(left) - last_sound, 0.5 * RATE)

    def test_the_saved_session_restores_gain_and_mute(self):
        seen = self.seen
        params = {label: value for _, value, label in seen.params_reopened}
        self.assertAlmostEqual(params["Send gain"], GAIN_MINUS_6DB, places=5)
        self.assertEqual(params["Mute send"], 1.0)
        self.assertAlmostEqual(seen.meter_reopened, seen.meter, delta=METER_DB)  # what the track hears is unchanged

        muted, _ = seen.second.samples(end=seen.unmute)
        self.assertGreater(len(muted), 0.5 * RATE)
        self.assertFalse(any(muted))

        left, right = seen.second.samples(seen.unmute + 0.5)
        self.assertGreater(len(left), 0.5 * RATE)
        for name, channel in (("left", left), ("right", right)):
            with self.subTest(name):
                self.assertIsNone(seam(channel))
                self.assertAlmostEqual(db(max(map(abs, channel))), seen.meter - 6.0, delta=METER_DB)

    def pages_by_track(self):
        if not hasattr(self.seen, "pages"):
            self.skipTest("two of the ports are needed")
        return {recorder.texts[0][1].get("track", {}).get("name"): recorder for recorder in self.seen.pages.values()}

    def test_each_instance_names_its_own_track_and_plays_its_own_signal(self):
        pages = self.pages_by_track()
        peaks = {}
        for name, _, trim, colour in TRACKS:
            with self.subTest(name):
                self.assertIn(name, pages)
                hello = pages[name].texts[0][1]
                self.assertEqual(hello["type"], "hello")
                self.assertEqual(hello["track"], {"name": name, "colour": colour})
                left, right = pages[name].samples()
                self.assertGreater(len(left), RATE)
                for channel in (left, right):
                    self.assertIsNone(seam(channel))
                peaks[name] = db(max(map(abs, left))) - trim
        # Each page has its own track's level: the same once the trim is taken out.
        self.assertEqual(len(peaks), len(TRACKS))
        self.assertAlmostEqual(*peaks.values(), delta=METER_DB)

    def test_a_rename_reaches_that_tracks_served_page_alone(self):
        pages = self.pages_by_track()
        told = {name: [m for _, m in recorder.texts if m["type"] == "track"] for name, recorder in pages.items()}
        self.assertEqual(told.get(TRACKS[0][0]), [{"type": "track", "name": RENAMED, "colour": TRACKS[0][3]}])
        self.assertEqual(told.get(TRACKS[1][0]), [])

    def test_the_instance_request_on_both_ports_lists_both_tracks(self):
        self.pages_by_track()
        for answers, busy in ((self.seen.instances_idle, False), (self.seen.instances_served, True)):
            with self.subTest(busy=busy):
                self.assertEqual(sorted((a["track"]["name"], a["track"]["colour"]) for a in answers),
                                 sorted((name, colour) for name, _, _, colour in TRACKS))
                for a in answers:
                    self.assertEqual((a["type"], a["app"], a["version"], a["host"], a["sampleRate"], a["channels"],
                                      a["busy"]), ("instance", "quillory-session", 1, "Ardour", float(RATE), 2, busy))

    def test_the_port_is_free_once_the_session_is_closed(self):
        self.assertEqual(self.seen.port_reopened, self.seen.port)
        self.assertTrue(self.seen.port_free_after_first)
        self.assertTrue(self.seen.port_free_after_second)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
