"""Python-level figures of the serial classes, each against a baseline run
in the same process: blocking 1-byte round trips on loop://, a 16 MiB bulk
read from a pty against a raw os.read loop, and awaited reads on loop://.

    scripts/run python3 bench/python/bench_serial.py
"""

import asyncio
import os
import pty
import subprocess
import sys
import time
import tty

from tambrelon import Serial, aio

SECONDS = 1.0


def rate(fn, seconds=SECONDS):
    fn()  # warm: the runtime starts on first use
    n, start = 0, time.perf_counter()
    while (elapsed := time.perf_counter() - start) < seconds:
        for _ in range(100):
            fn()
        n += 100
    return n / elapsed


def round_trips():
    port = Serial("loop://", timeout=1)

    def once():
        port.write(b"x")
        port.read(1)

    ours = rate(once)
    port.close()
    # Baseline: the same two calls into a pipe through the os module.
    r, w = os.pipe()

    def raw():
        os.write(w, b"x")
        os.read(r, 1)

    base = rate(raw)
    os.close(r)
    os.close(w)
    return ours, base


BULK = 16 * 1024 * 1024


# The far end is another process, as a real device's would be: a feeding
# thread in this interpreter would compete with the reader for the
# interpreter lock of a build that has one, and measure that instead.
# It sends one byte before the bulk, so that the clock starts when the
# reader has that byte, not while the feeder's interpreter starts up.
FEED = """
import os, sys
fd, total = int(sys.argv[1]), int(sys.argv[2])
os.write(fd, b"!")
chunk = b"\\x55" * 65536
sent = 0
while sent < total:
    sent += os.write(fd, chunk[: total - sent])
"""


def bulk_read(opener):
    master, slave = pty.openpty()
    tty.setraw(slave)
    # Opened before any byte is sent: opening discards what is waiting.
    read_one, read_all = opener(os.ttyname(slave), slave)
    feeder = subprocess.Popen([sys.executable, "-c", FEED, str(master), str(BULK)], pass_fds=[master])
    assert read_one() == b"!"
    start = time.perf_counter()
    got = read_all()
    elapsed = time.perf_counter() - start
    feeder.wait()
    os.close(master)
    os.close(slave)
    assert got == BULK, got
    return BULK / elapsed


def ours_bulk(path, _slave):
    port = Serial(path, timeout=2)
    return lambda: port.read(1), lambda: read_through(port)


def read_through(port):
    got = 0
    while got < BULK:
        data = port.read(min(65536, BULK - got))
        if not data:
            break
        got += len(data)
    port.close()
    return got


def raw_bulk(_path, slave):
    return lambda: os.read(slave, 1), lambda: raw_read(slave)


def raw_read(slave):
    got = 0
    while got < BULK:
        got += len(os.read(slave, min(65536, BULK - got)))
    return got


def awaited_reads():
    async def main():
        port = aio.Serial("loop://")
        n, start = 0, time.perf_counter()
        while time.perf_counter() - start < SECONDS:
            for _ in range(100):
                await port.write(b"x")
                await port.read(1)
            n += 100
        elapsed = time.perf_counter() - start
        port.close()
        return n / elapsed

    async def baseline():
        loop = asyncio.get_running_loop()
        n, start = 0, time.perf_counter()
        while time.perf_counter() - start < SECONDS:
            for _ in range(100):
                f = loop.create_future()
                f.set_result(b"x")
                await f
            n += 100
        return n / (time.perf_counter() - start)

    return asyncio.run(main()), asyncio.run(baseline())


def main():
    ours, base = round_trips()
    print(f"loop:// 1-byte write+read round trips: {ours:,.0f} ops/s "
          f"(os.write+os.read on a pipe: {base:,.0f} ops/s, ratio {ours / base:.2f}x)")
    ours, base = bulk_read(ours_bulk), bulk_read(raw_bulk)
    print(f"16 MiB bulk read from a pty: {ours / 2**20:,.0f} MiB/s "
          f"(raw os.read loop: {base / 2**20:,.0f} MiB/s, ratio {ours / base:.2f}x)")
    ours, base = awaited_reads()
    print(f"awaited loop:// write+read pairs: {ours:,.0f} ops/s "
          f"(awaiting a resolved asyncio future: {base:,.0f} ops/s, ratio {ours / base:.2f}x)")


if __name__ == "__main__":
    main()
