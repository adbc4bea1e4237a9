"""Records how late the bridge's audio arrives on this machine, for the player's tests: the host
program plays for SECONDS while a raw WebSocket client reads the stream, and every block that
arrives more than 6 ms later than the stream's pace would have it is written out as
[seconds into the stream, ms late], in JSON.

    /usr/bin/python3 tests/web/record-arrivals.py HOST BUNDLE SECONDS > tests/web/fixtures/arrival-stalls.json

Lateness is measured against the earliest the stream could have come: for each block, its arrival
minus its place in the stream, less the smallest such difference of the run."""

import asyncio
import json
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "clients"))
import bridge_client  # noqa: E402


async def record(seconds):
    ws = await bridge_client.connect()
    rate = None
    frames = 0
    arrivals = []  # (stream seconds at the block's start, arrival seconds)
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            message = await ws.recv()
            now = time.monotonic()
            if isinstance(message, str):
                hello = json.loads(message)
                if hello.get("type") == "hello":
                    rate = hello["sampleRate"]
                continue
            if rate is None:
                continue
            arrivals.append((frames / rate, now))
            frames += len(message) // 8  # interleaved stereo float32
    finally:
        await ws.close()
    return arrivals


def main():
    host, bundle, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    command = [host, "run", bundle, "--signal", "silence"]
    with bridge_client.RunningHost(command):
        arrivals = asyncio.run(record(seconds))
    earliest = min(arrival - at for at, arrival in arrivals)
    late = [[round(at, 4), round((arrival - at - earliest) * 1000, 1)]
            for at, arrival in arrivals if (arrival - at - earliest) * 1000 > 6]
    json.dump({"seconds": round(arrivals[-1][0]), "late": late}, sys.stdout)
    print()


main()
