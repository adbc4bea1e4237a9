#!/usr/bin/env python3
"""An installed bundle (unpacked from the release archive into a private ~/.vst3, or put in
place by the Windows installer) in the host program: it loads from where it was installed,
passes the audio through bit for bit, and streams it to a client.

Usage: installed_bundle_test.py HOST_PROGRAM BUNDLE

QUILLORY_HOST_LAUNCHER, when set, is put before the host program's command ("wine" for the
Windows build; BUNDLE is then a Windows path). Binds the bridge's ports.
"""

import asyncio
import json
import os
import shlex
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients"))
from bridge_client import RunningHost, connect  # noqa: E402

HOST, BUNDLE = sys.argv[1], sys.argv[2]
LAUNCHER = shlex.split(os.environ.get("QUILLORY_HOST_LAUNCHER", ""))


class InstalledBundle(unittest.TestCase):
    def test_describe_names_the_plugin(self):
        result = subprocess.run([*LAUNCHER, HOST, "describe", BUNDLE], capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        description = json.loads(result.stdout.replace("\r", ""))
        self.assertEqual(description["name"], "Quillory Voreziv")

    def test_audio_passes_through_bit_for_bit(self):
        result = subprocess.run([*LAUNCHER, HOST, "run", BUNDLE, "--seconds", "2", "--speed", "0",
                                 "--signal", "counter", "--check-passthrough"],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_streams_the_audio_to_a_client(self):
        async def read():
            ws = await connect(timeout=30)
            hello = json.loads(await ws.recv())
            samples = []
            while len(samples) < 48000:
                message = await asyncio.wait_for(ws.recv(), 10)
                if isinstance(message, bytes):
                    samples += struct.unpack(f"<{len(message) // 4}f", message)[0::2]
            await ws.close()
            return hello, samples

        with RunningHost([*LAUNCHER, HOST, "run", BUNDLE, "--signal", "counter", "--seconds", "60"]):
            hello, left = asyncio.run(read())
        self.assertEqual(hello["type"], "hello")
        # The counter signal: each left sample one step of 1/65536 above the one before.
        steps = {round((b - a) * 65536) % 65536 for a, b in zip(left, left[1:])}
        self.assertEqual(steps, {1})


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
