"""The asyncio transport against asyncio's own pipe transports on the same
kind of pty, in the same run: a 16 MiB bulk receive into a counting
protocol, 1-byte echo round trips through the protocol, and a 16 MiB bulk
send with flow control. The far end is always another process.

    scripts/run python3 bench/python/bench_transport.py [rounds [case [side]]]

`case` picks one of "receive", "echo", "send" and `side` one of "ours",
"pipes", for measuring one of them alone (under perf or strace).
"""

import asyncio
import os
import pty
import subprocess
import sys
import time
import tty

from bench_serial import FEED  # one byte, then the bulk: the clock starts at that byte
from tambrelon import aio

BULK = 16 * 1024 * 1024
ECHOES = 3000

ECHO = """
import os, sys
fd = int(sys.argv[1])
os.write(fd, b"!")
try:
    while data := os.read(fd, 65536):
        os.write(fd, data)
except OSError:
    pass
"""

# Counts what arrives and answers one byte at the end.
SINK = """
import os, sys
fd, total = int(sys.argv[1]), int(sys.argv[2])
os.write(fd, b"!")
got = 0
while got < total:
    got += len(os.read(fd, 1 << 20))
os.write(fd, b"$")
"""


class Counting(asyncio.Protocol):
    def __init__(self, expect):
        loop = asyncio.get_running_loop()
        self.expect = expect
        self.got = 0
        self.started = loop.create_future()
        self.done = loop.create_future()

    def data_received(self, data):
        if not self.started.done():
            self.started.set_result(time.perf_counter())
            data = data[1:]
        self.got += len(data)
        if self.got >= self.expect and not self.done.done():
            self.done.set_result(time.perf_counter())

    def connection_lost(self, exc):
        if not self.done.done():
            self.done.set_exception(exc or EOFError())


class Echoing(asyncio.Protocol):
    def __init__(self, writer=None):
        loop = asyncio.get_running_loop()
        self.writer = writer
        self.left = ECHOES
        self.started = loop.create_future()
        self.done = loop.create_future()

    def connection_made(self, transport):
        self.writer = self.writer or transport

    def data_received(self, data):
        if not self.started.done():
            self.started.set_result(time.perf_counter())
        else:
            self.left -= len(data)
            if self.left <= 0:
                self.done.set_result(time.perf_counter())
                return
        self.writer.write(b"x")


class Sending(asyncio.Protocol):
    def __init__(self):
        loop = asyncio.get_running_loop()
        self.ready = loop.create_future()
        self.acked = loop.create_future()
        self.resumed = asyncio.Event()
        self.resumed.set()

    def data_received(self, data):
        if not self.ready.done():
            self.ready.set_result(None)
            data = data[1:]
        if b"$" in data:
            self.acked.set_result(time.perf_counter())

    def pause_writing(self):
        self.resumed.clear()

    def resume_writing(self):
        self.resumed.set()


class Pty:
    """A raw pty whose master is handed to a far-end process."""

    def __init__(self, script, *args):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.script, self.args = script, args

    def start(self):
        self.proc = subprocess.Popen([sys.executable, "-c", self.script, str(self.master), *map(str, self.args)],
                                     pass_fds=[self.master])

    def file(self, mode):
        return open(os.dup(self.slave), mode, buffering=0)

    def close(self):
        self.proc.wait()
        os.close(self.master)
        os.close(self.slave)


async def ours_connection(loop, factory, p):
    transport, protocol = await aio.create_serial_connection(loop, factory, p.path)
    return transport, protocol, transport


async def pipes_connection(loop, factory, p):
    reader, protocol = await loop.connect_read_pipe(factory, p.file("rb"))
    # One protocol for both, so that flow control reaches it.
    writer, _ = await loop.connect_write_pipe(lambda: protocol, p.file("wb"))
    return reader, protocol, writer


async def bulk_receive(connect):
    loop = asyncio.get_running_loop()
    p = Pty(FEED, BULK)
    reader, protocol, writer = await connect(loop, lambda: Counting(BULK), p)
    p.start()
    start = await protocol.started
    end = await protocol.done
    for t in {reader, writer}:
        t.close()
    p.close()
    return BULK / (end - start)


async def echo(connect):
    loop = asyncio.get_running_loop()
    p = Pty(ECHO)
    reader, protocol, writer = await connect(loop, Echoing, p)
    protocol.writer = writer
    p.start()
    start = await protocol.started
    end = await protocol.done
    for t in {reader, writer}:
        t.close()
    p.proc.kill()
    p.close()
    return (end - start) / ECHOES


async def bulk_send(connect):
    loop = asyncio.get_running_loop()
    p = Pty(SINK, BULK)
    reader, protocol, writer = await connect(loop, Sending, p)
    writer.set_write_buffer_limits(high=1 << 18)
    p.start()
    await protocol.ready
    chunk = b"\xaa" * 65536
    start = time.perf_counter()
    for _ in range(BULK // len(chunk)):
        await protocol.resumed.wait()
        writer.write(chunk)
    end = await protocol.acked
    for t in {reader, writer}:
        t.close()
    p.close()
    return BULK / (end - start)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    only = sys.argv[2] if len(sys.argv) > 2 else None
    side = sys.argv[3] if len(sys.argv) > 3 else None
    results = {}
    for name, case, better in (("bulk receive", bulk_receive, max), ("echo round trip", echo, min),
                               ("bulk send", bulk_send, max)):
        if only and only not in name:
            continue
        ours, base = [float("nan")], [float("nan")]
        for _ in range(rounds):  # interleaved, so that a busy moment hits both
            if side != "pipes":
                ours.append(asyncio.run(case(ours_connection)))
            if side != "ours":
                base.append(asyncio.run(case(pipes_connection)))
        results[name] = (better(ours[1:] or ours), better(base[1:] or base))
    for name, (ours, base) in results.items():
        if name == "echo round trip":
            print(f"{name:16} ours {ours * 1e6:8.1f} us  pipes {base * 1e6:8.1f} us  time ratio {ours / base:5.2f}x")
        else:
            print(f"{name:16} ours {ours / 2**20:8.1f} MiB/s  pipes {base / 2**20:8.1f} MiB/s  "
                  f"rate ratio {ours / base:5.2f}x")


if __name__ == "__main__":
    main()
