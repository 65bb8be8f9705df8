import asyncio
import os
import pty
import threading

import pytest


class Recorder(asyncio.Protocol):
    """Records every call with the thread it came on; `lost` resolves at
    connection_lost."""

    def __init__(self):
        self.loop = asyncio.get_running_loop()
        self.events = []
        self.threads = set()
        self.data = bytearray()
        self.lost = self.loop.create_future()
        self.transport = None
        self.arrived = asyncio.Event()

    def _note(self, *event):
        self.events.append(event)
        self.threads.add(threading.get_ident())

    def connection_made(self, transport):
        self.transport = transport
        self._note("made")

    def data_received(self, data):
        self._note("data", bytes(data))
        self.data += data
        self.arrived.set()

    def pause_writing(self):
        self._note("pause", self.transport.get_write_buffer_size())

    def resume_writing(self):
        self._note("resume", self.transport.get_write_buffer_size())

    def connection_lost(self, exc):
        self._note("lost", exc, self.transport.serial.is_open if self.transport else None)
        if not self.lost.done():
            self.lost.set_result(exc)

    def kinds(self):
        return [e[0] for e in self.events]

    async def until(self, size, timeout=10):
        async def wait():
            while len(self.data) < size:
                self.arrived.clear()
                await self.arrived.wait()

        await asyncio.wait_for(wait(), timeout)


@pytest.fixture
def recorder():
    return Recorder


@pytest.fixture
def pair():
    """A pty: the master descriptor (the far end) and the slave's path."""
    master, slave = pty.openpty()
    path = os.ttyname(slave)
    state = {"master": master}
    yield state, path
    os.close(slave)
    if state["master"] is not None:
        os.close(state["master"])


def _run(coro, timeout=20):
    async def bounded():
        return await asyncio.wait_for(coro, timeout)

    return asyncio.run(bounded())


def _read_master(master, size, timeout=10):
    """Reads `size` bytes from a pty master on this thread."""
    import select
    import time

    got = bytearray()
    end = time.monotonic() + timeout
    while len(got) < size and time.monotonic() < end:
        r, _, _ = select.select([master], [], [], 0.1)
        if r:
            got += os.read(master, 65536)
    return bytes(got)


@pytest.fixture
def run():
    """Runs a coroutine in a fresh loop, bounded in time."""
    return _run


@pytest.fixture
def read_master():
    return _read_master
