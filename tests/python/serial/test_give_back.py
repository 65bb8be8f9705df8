"""A read that has taken bytes and then delivers nothing leaves them for the
next read: whatever arrives later, after what was read before, is exactly
what was sent."""

import _thread
import asyncio
import os
import signal
import pty
import threading
import time

import pytest

import tambrelon
from tambrelon import aio

pytestmark = pytest.mark.timeout(60)


def eventually(predicate, limit=10):
    deadline = time.monotonic() + limit
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.005)
    return predicate()


class Line:
    """A port of either class on loop:// or on a pty, and its far end."""

    def __init__(self, kind):
        self.kind = kind
        self.master = None
        self.path = "loop://"
        if kind == "pty":
            self.master, slave = pty.openpty()
            self.path = os.ttyname(slave)
            os.close(slave)  # the port's open is the only one
        self.ports = []

    def open(self, module, **settings):
        port = module.serial_for_url(self.path, **settings)
        self.ports.append(port)
        self.port = port
        return port

    def feed(self, data):
        if self.master is not None:
            os.write(self.master, data)
        else:
            done = self.port.write(data)
            if isinstance(done, aio.Future):
                done.wait(10)

    def send(self, data):
        self.feed(data)
        assert eventually(lambda: self.port.in_waiting >= len(data))

    def close(self):
        for port in self.ports:
            port.close()
        if self.master is not None:
            os.close(self.master)


@pytest.fixture(params=["loop", "pty"])
def line(request):
    made = Line(request.param)
    yield made
    made.close()


class Refuses:
    """A target of readinto whose every assignment fails."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __setitem__(self, key, value):
        raise ValueError("refused")


def cancel_the_future(line):
    port = line.open(aio)
    line.send(b"0123")
    f = port.read(10)
    assert eventually(lambda: port.in_waiting == 0)  # taken by the pending read
    assert f.cancel()
    return port, b""


def cancel_the_awaiting_task(line):
    port = line.open(aio)
    line.send(b"0123")

    async def read():
        return await port.read(10)

    async def main():
        task = asyncio.create_task(read())
        while port.in_waiting:
            await asyncio.sleep(0.005)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    return port, b""


def interrupt_a_blocking_read(line):
    port = line.open(tambrelon)
    line.send(b"0123")
    # After the inline slice, while the read waits on the runtime.
    timer = threading.Timer(0.2, _thread.interrupt_main)
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        port.read(10)
    timer.join()
    return port, b""


def refuse_the_readinto_target(line):
    port = line.open(tambrelon)
    line.send(b"0123")
    with pytest.raises(ValueError, match="refused"):
        port.readinto(Refuses(4))
    return port, b""


def read_a_part_then_cancel(line):
    port = line.open(aio)
    line.send(b"0123")
    first = port.read(2).wait(10)
    f = port.read(10)
    assert eventually(lambda: port.in_waiting == 0)
    f.cancel()
    return port, first


@pytest.mark.parametrize(
    "way",
    [
        cancel_the_future,
        cancel_the_awaiting_task,
        interrupt_a_blocking_read,
        refuse_the_readinto_target,
        read_a_part_then_cancel,
    ],
)
def test_what_follows_a_read_that_delivered_nothing_is_what_was_sent(line, way):
    port, before = way(line)
    # The cancelled read may still be letting go on a worker.
    assert eventually(lambda: port.in_waiting == 4 - len(before))
    line.send(b"456789")
    rest = port.read(10 - len(before))
    if isinstance(rest, aio.Future):
        rest = rest.wait(10)
    assert before + rest == b"0123456789"
    assert port.in_waiting == 0


def test_given_back_bytes_go_with_a_reset_or_a_close(line):
    port = line.open(tambrelon, timeout=0)
    line.send(b"abc")
    with pytest.raises(ValueError):
        port.readinto(Refuses(3))
    assert port.in_waiting == 3
    port.reset_input_buffer()
    assert port.in_waiting == 0

    line.send(b"def")
    with pytest.raises(ValueError):
        port.readinto(Refuses(3))
    port.close()
    port.open()
    assert port.in_waiting == 0
    assert port.read(3) == b""


def test_readinto_of_a_target_that_takes_the_bytes_keeps_nothing_back(line):
    port = line.open(tambrelon, timeout=1)
    line.send(b"xyz")
    target = bytearray(3)
    assert port.readinto(target) == 3
    assert target == b"xyz" and port.in_waiting == 0


def test_a_read_that_finishes_as_a_signal_handler_raises_keeps_its_bytes(line):
    port = line.open(tambrelon)

    def handler(signum, frame):
        # The read finishes here, before the handler's error replaces it.
        line.feed(b"late")
        time.sleep(0.3)
        raise RuntimeError("from the handler")

    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGUSR1))
        timer.start()
        with pytest.raises(RuntimeError, match="from the handler"):
            port.read(4)
        timer.join()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert eventually(lambda: port.in_waiting == 4)
    assert port.read(4) == b"late"
