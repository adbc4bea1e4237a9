"""What the Python tests of the host program share: running it until it is ready, and a
client of the first bridge port that answers."""

import asyncio
import subprocess
import time

import websockets

ORIGIN = "http://localhost:5173"
PORTS = range(47231, 47236)


class RunningHost:
    """A host program's command, from its READY line until it ends by itself or the test ends it."""

    def __init__(self, command):
        self.args = command

    def __enter__(self):
        self.process = subprocess.Popen(self.args, stdout=subprocess.PIPE, text=True)
        deadline = time.time() + 30
        while time.time() < deadline:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("the host program ended before it was ready")
            if line.strip() == "READY":
                return self
        raise RuntimeError("the host program did not get ready")

    def wait(self, timeout=30):
        code = self.process.wait(timeout=timeout)
        self.process.stdout.close()
        return code

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        self.process.stdout.close()


async def connect(path="/", timeout=10, max_size=2**20):
    """The first port of the range that takes the upgrade. The plug-in's server thread opens
    its port a little after the host is ready (under Wine that can take a while), so the
    ports are tried again until the timeout."""
    deadline = time.time() + timeout
    while True:
        for port in PORTS:
            try:
                return await websockets.connect(f"ws://127.0.0.1:{port}{path}", origin=ORIGIN, max_size=max_size)
            except (OSError, websockets.exceptions.InvalidHandshake):
                continue
        if time.time() > deadline:
            raise RuntimeError("no bridge on any port")
        await asyncio.sleep(0.2)
