"""Reference leaks over the Python surface.

Each case is one round of an operation, repeated in batches: first until the
interpreter's total reference count settles (caches fill, worker threads get
their thread states), then for a few more batches. A leak of even one
reference a round makes the count grow in every one of those batches, which
is what fails a case, as CPython's own -R runs judge it; noise from a thread
that lets go of something a moment late does not grow in every batch.

Only a debug interpreter counts references; scripts/test runs the suite on
one. A new case is one row of CASES: a name, the fixture that makes what it
runs on, and the round.
"""

import asyncio
import contextlib
import gc
import os
import pty
import signal
import sys
import threading

import pytest

import tambrelon
from tambrelon import aio
from tambrelon.tools import list_ports

pytestmark = [
    pytest.mark.skipif(
        not hasattr(sys, "gettotalrefcount"),
        reason="counting references needs a debug interpreter (sys.gettotalrefcount)",
    ),
    pytest.mark.timeout(300),
]

BATCH = 8  # rounds between two counts
SETTLE_LIMIT = 12  # batches at most before the count is taken as settled
CHECKS = 4  # batches that must not all grow


def total_refs():
    # Twice: finalizers run by the first collection can free more garbage.
    gc.collect()
    gc.collect()
    clear = getattr(sys, "_clear_internal_caches", None)
    if clear:
        clear()
    return sys.gettotalrefcount()


def deltas_after_settling(round_):
    def batch():
        for _ in range(BATCH):
            round_()

    before = total_refs()
    for _ in range(SETTLE_LIMIT):
        batch()
        now = total_refs()
        settled, before = now <= before, now
        if settled:
            break
    deltas = []
    for _ in range(CHECKS):
        batch()
        now = total_refs()
        deltas.append(now - before)
        before = now
    return deltas


# What the rounds run on. Each is a context manager: made and torn down
# outside the counted rounds.


class Env:
    """A port, and for device ports the pty's master end."""

    def __init__(self, port, master=None, loop=None):
        self.port, self.master, self.loop = port, master, loop

    def feed(self, data):
        os.write(self.master, data)

    def drain(self, n):
        got = b""
        while len(got) < n:
            got += os.read(self.master, n - len(got))
        return got

    def run(self, coro):
        return self.loop.run_until_complete(coro)


@contextlib.contextmanager
def on_loop(cls, **kwargs):
    port = cls("loop://", **kwargs)
    loop = asyncio.new_event_loop()
    try:
        yield Env(port, loop=loop)
    finally:
        port.close()
        loop.close()


@contextlib.contextmanager
def on_pty(cls, **kwargs):
    master, slave = pty.openpty()
    port = cls(os.ttyname(slave), **kwargs)
    try:
        yield Env(port, master)
    finally:
        port.close()
        os.close(slave)
        os.close(master)


def serial_loop():
    return on_loop(tambrelon.Serial, timeout=0)


def serial_loop_timed():
    # Past the 50 ms inline slice: the read goes on as a task.
    return on_loop(tambrelon.Serial, timeout=0.07)


def serial_pty():
    return on_pty(tambrelon.Serial, timeout=1)


def serial_loop_blocking():
    return on_loop(tambrelon.Serial)


def aio_loop():
    return on_loop(aio.Serial)


def aio_loop_timed():
    # readlines ends by timeout only.
    return on_loop(aio.Serial, timeout=0.01)


def aio_pty():
    return on_pty(aio.Serial)


@contextlib.contextmanager
def nothing():
    yield None


# The rounds.


def expect(exc, fn, *args):
    try:
        fn(*args)
    except exc:
        return
    raise AssertionError(f"{fn} did not raise {exc.__name__}")


def written_then_read(env, read, data=b"ab\n"):
    env.port.write(data)
    assert read() == data


def readinto(env):
    env.port.write(b"abc")
    buf = bytearray(3)
    assert env.port.readinto(buf) == 3 and buf == b"abc"


def readinto_refused(env):
    # The assignment fails after the read: bytes into a tuple.
    env.port.write(b"a")
    expect(TypeError, env.port.readinto, (0,))
    env.port.reset_input_buffer()


def iterate(env):
    env.port.write(b"a\nb\n")
    assert list(env.port) == [b"a\n", b"b\n"]


def settings_round_trip(env):
    settings = env.port.get_settings()
    env.port.baudrate = 19200
    env.port.apply_settings(settings)
    expect(ValueError, setattr, env.port, "parity", "Q")


def closed_port_refuses(env):
    env.port.close()
    expect(tambrelon.PortNotOpenError, env.port.read, 1)
    expect(tambrelon.PortNotOpenError, env.port.write, b"x")
    env.port.open()


def bad_arguments(env):
    expect(TypeError, env.port.read, "1")
    expect(TypeError, env.port.write, 1)
    expect(ValueError, env.port.send_break, -1)


def with_statement(env):
    with tambrelon.serial_for_url("loop://", timeout=0) as port:
        port.write(b"x")
        assert port.read(1) == b"x"


class Stop(Exception):
    pass


def interrupted(fn, *args):
    """fn(*args), ended by a signal handler that raises while it waits."""

    def handler(signum, frame):
        raise Stop

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.06)
            fn(*args)
        except Stop:
            return
        raise AssertionError(f"{fn} was not interrupted")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def pty_read(env):
    env.feed(b"abc")
    assert env.port.read(3) == b"abc"


def pty_write(env):
    assert env.port.write(b"xyz") == 3
    env.port.flush()
    assert env.drain(3) == b"xyz"


def modem_lines(env):
    env.port.dtr = False
    env.port.rts = True
    assert (env.port.cts, env.port.dsr, env.port.ri, env.port.cd) is not None
    env.port.break_condition = False


# aio.Serial and its futures.


def aio_done(env, method, *args):
    return getattr(env.port, method)(*args).wait(10)


def aio_written_then_read(env, method, *args, data=b"ab\n"):
    assert env.port.write(data).result() == len(data)
    assert aio_done(env, method, *args) is not None


def aio_pending_then_written(env):
    f = env.port.read(1)
    env.port.write(b"x")
    assert f.wait(10) == b"x"


def aio_awaited(env):
    async def main():
        f = env.port.read(2)
        env.port.write(b"ok")
        return await f

    assert env.run(main()) == b"ok"


def aio_task_cancelled(env):
    async def main():
        task = asyncio.ensure_future(env.port.read(1))
        await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            return True

    assert env.run(main())


def aio_with(env):
    async def main():
        async with aio.serial_for_url("loop://") as port:
            await port.write(b"x")
            return await port.read(1)

    assert env.run(main()) == b"x"


def callback_on_worker(env):
    done = threading.Event()
    f = env.port.read(1)
    f.add_done_callback(lambda fut: done.set())
    env.port.write(b"c")
    assert done.wait(10)


def callback_in_loop(env):
    async def main():
        seen = asyncio.get_running_loop().create_future()
        f = env.port.read(1)
        f.add_done_callback(seen.set_result)
        env.port.write(b"c")
        return (await seen) is f

    assert env.run(main())


def callback_on_finished(env):
    seen = []
    env.port.write(b"c")
    f = env.port.read(1)
    f.add_done_callback(seen.append)
    assert seen == [f]


def callback_removed(env):
    f = env.port.read(1)
    f.add_done_callback(print)
    assert f.remove_done_callback(print) == 1
    f.cancel()


def failing_callback(env):
    # Only the type kept: the hook's record is a struct sequence that the
    # collector does not track, so keeping it would keep its traceback's
    # frames, and this one with them, for good.
    reports = []
    previous, sys.unraisablehook = sys.unraisablehook, lambda u: reports.append(u.exc_type)
    try:
        f = env.port.read(1)

        def bad(fut):
            raise ValueError("bad callback")

        f.add_done_callback(bad)
        f.cancel()
        assert reports == [ValueError]
    finally:
        sys.unraisablehook = previous


def future_cancelled(env):
    f = env.port.read(1)
    assert f.cancel() and f.cancelled()
    expect(asyncio.CancelledError, f.result)
    expect(asyncio.CancelledError, f.exception)


def future_failed(env):
    f = env.port.read(1)
    env.port.close()
    expect(tambrelon.PortNotOpenError, f.wait, 10)
    assert isinstance(f.exception(), tambrelon.PortNotOpenError)
    expect(tambrelon.PortNotOpenError, f.result)
    env.port.open()


def aio_closed_port_fails(env):
    env.port.close()
    expect(tambrelon.PortNotOpenError, env.port.read(1).result)
    expect(tambrelon.PortNotOpenError, env.port.write(b"x").result)
    env.port.open()


def aio_bad_arguments(env):
    expect(TypeError, env.port.read, "1")
    expect(TypeError, env.port.write, 1)
    expect(ValueError, env.port.send_break(-1).result)


def future_wait_times_out(env):
    f = env.port.read(1)
    expect(TimeoutError, f.wait, 0)
    expect(asyncio.InvalidStateError, f.result)
    f.cancel()


def wait_interrupted(env):
    f = env.port.read(1)
    interrupted(f.wait, 10)
    f.cancel()


def aio_pty_read(env):
    f = env.port.read(3)
    env.feed(b"abc")
    assert f.wait(10) == b"abc"


def aio_pty_write(env):
    assert env.port.write(b"xyz").wait(10) == 3
    assert env.drain(3) == b"xyz"


# The asyncio transport.


@contextlib.contextmanager
def event_loop():
    loop = asyncio.new_event_loop()
    try:
        yield Env(None, loop=loop)
    finally:
        loop.close()


class Collecting(asyncio.Protocol):
    def __init__(self, want):
        self.want, self.data = want, b""
        self.received = asyncio.get_running_loop().create_future()
        self.lost = asyncio.get_running_loop().create_future()

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.data += data
        if len(self.data) >= self.want and not self.received.done():
            self.received.set_result(self.data)

    def connection_lost(self, exc):
        self.lost.set_result(exc)


def transport_round(env, finish):
    async def main():
        loop = asyncio.get_running_loop()
        transport, protocol = await aio.create_serial_connection(loop, lambda: Collecting(4), "loop://")
        transport.write(b"pi")
        transport.writelines([b"n", bytearray(b"g")])
        assert await protocol.received == b"ping"
        assert transport.get_extra_info("serial") is not None and repr(transport)
        transport.pause_reading()
        transport.resume_reading()
        transport.set_write_buffer_limits(high=64, low=16)
        assert transport.get_write_buffer_limits() == (16, 64)
        expect(TypeError, transport.write)
        finish(transport)
        assert await protocol.lost is None
        assert transport.get_protocol() is None

    env.run(main())


def streams_round(env):
    async def main():
        reader, writer = await aio.open_serial_connection(url="loop://")
        writer.write(b"line\n")
        assert await reader.readline() == b"line\n"
        writer.close()
        await writer.wait_closed()

    env.run(main())


def transport_refused(env):
    async def main():
        loop = asyncio.get_running_loop()
        try:
            await aio.create_serial_connection(loop, Collecting, "nothing://")
        except ValueError:
            return
        raise AssertionError("an unknown protocol was accepted")

    env.run(main())


# The port listing.

ListPortInfo = list_ports.ListPortInfo


def port_record(env):
    r = ListPortInfo("/dev/ttyUSB7")
    r.vid, r.pid, r.serial_number, r.location = 0x0403, 0x6001, "A1", "1-3.2"
    r.manufacturer, r.product, r.interface = "FTDI", "FT232R", "UART"
    r.apply_usb_info()
    assert r.usb_info() and r.usb_description() and str(r) and list(r) and r[0] == "/dev/ttyUSB7"
    other = ListPortInfo("/dev/ttyUSB10")
    assert r < other and r != other and hash(r) != hash(other)
    expect(OverflowError, setattr, r, "vid", 65536)
    expect(IndexError, r.__getitem__, 9)


def listing(env):
    ports = list_ports.comports()
    assert sorted(ports) == sorted(list_ports.comports(include_links=True))


CASES = [
    # Serial
    ("Serial.read", serial_loop, lambda env: written_then_read(env, lambda: env.port.read(3))),
    ("Serial.read timed out", serial_loop_timed, lambda env: env.port.read(1)),
    ("Serial.read_until", serial_loop, lambda env: written_then_read(env, env.port.read_until)),
    ("Serial.readline", serial_loop, lambda env: written_then_read(env, env.port.readline)),
    ("Serial.readlines", serial_loop, lambda env: written_then_read(env, lambda: b"".join(env.port.readlines()))),
    ("Serial.read_all", serial_loop, lambda env: written_then_read(env, env.port.read_all)),
    ("Serial.readinto", serial_loop, readinto),
    ("Serial.readinto refused", serial_loop, readinto_refused),
    ("Serial iteration", serial_loop, iterate),
    ("Serial.flush", serial_loop, lambda env: env.port.flush()),
    ("Serial.send_break", serial_loop, lambda env: env.port.send_break(0)),
    ("Serial buffers", serial_loop, lambda env: (env.port.write(b"ab"), env.port.in_waiting,
                                                 env.port.reset_input_buffer(), env.port.reset_output_buffer())),
    ("Serial.cancel_read", serial_loop, lambda env: (env.port.cancel_read(), env.port.cancel_write())),
    ("Serial settings", serial_loop, settings_round_trip),
    ("Serial closed", serial_loop, closed_port_refuses),
    ("Serial bad arguments", serial_loop, bad_arguments),
    ("Serial with", nothing, with_statement),
    ("Serial.read interrupted", serial_loop_blocking, lambda env: interrupted(env.port.read, 1)),
    ("Serial.read pty", serial_pty, pty_read),
    ("Serial.write pty", serial_pty, pty_write),
    ("Serial modem lines", serial_loop, modem_lines),
    # aio.Serial
    ("aio.Serial.read", aio_loop, lambda env: aio_written_then_read(env, "read", 3)),
    ("aio.Serial.read pending", aio_loop, aio_pending_then_written),
    ("aio.Serial.read_until", aio_loop, lambda env: aio_written_then_read(env, "read_until")),
    ("aio.Serial.readline", aio_loop, lambda env: aio_written_then_read(env, "readline")),
    ("aio.Serial.readlines", aio_loop_timed, lambda env: aio_written_then_read(env, "readlines")),
    ("aio.Serial.read_all", aio_loop, lambda env: aio_written_then_read(env, "read_all")),
    ("aio.Serial.flush", aio_loop, lambda env: aio_done(env, "flush")),
    ("aio.Serial.send_break", aio_loop, lambda env: aio_done(env, "send_break", 0)),
    ("aio.Serial closed", aio_loop, aio_closed_port_fails),
    ("aio.Serial bad arguments", aio_loop, aio_bad_arguments),
    ("aio.Serial awaited", aio_loop, aio_awaited),
    ("aio.Serial task cancelled", aio_loop, aio_task_cancelled),
    ("aio.Serial async with", aio_loop, aio_with),
    ("aio.Serial.read pty", aio_pty, aio_pty_read),
    ("aio.Serial.write pty", aio_pty, aio_pty_write),
    # aio.Future
    ("Future callback on a worker", aio_loop, callback_on_worker),
    ("Future callback in a loop", aio_loop, callback_in_loop),
    ("Future callback on a finished future", aio_loop, callback_on_finished),
    ("Future.remove_done_callback", aio_loop, callback_removed),
    ("Future failing callback", aio_loop, failing_callback),
    ("Future.cancel", aio_loop, future_cancelled),
    ("Future failed", aio_loop, future_failed),
    ("Future.wait timed out", aio_loop, future_wait_times_out),
    ("Future.wait interrupted", aio_loop, wait_interrupted),
    # The asyncio transport
    ("transport closed", event_loop, lambda env: transport_round(env, lambda t: t.close())),
    ("transport aborted", event_loop, lambda env: transport_round(env, lambda t: t.abort())),
    ("streams", event_loop, streams_round),
    ("transport refused", event_loop, transport_refused),
    # The port listing
    ("ListPortInfo", nothing, port_record),
    ("comports", nothing, listing),
]


@pytest.mark.parametrize("make, round_", [pytest.param(m, r, id=name) for name, m, r in CASES])
def test_no_reference_leaks(make, round_):
    with make() as env:
        round_(env)  # fails here, plainly, if the round itself is wrong
        deltas = deltas_after_settling(lambda: round_(env))
    assert not all(d > 0 for d in deltas), f"the total reference count grew by {deltas} in {BATCH}-round batches"
