import asyncio
import os

import pytest

import tambrelon
from tambrelon import aio

pytestmark = pytest.mark.timeout(60)

REUSED = "^cannot reuse already awaited coroutine$"


def test_a_deferred_does_nothing_until_its_first_step():
    d = aio.create_serial_connection(None, None, "/nonexistent/tty")
    assert type(d).__name__ == "Deferred" and type(d).__module__ == "tambrelon.aio"
    assert d.__await__() is d and iter(d) is d
    with pytest.raises(tambrelon.SerialException):
        next(d)  # the open happens here
    with pytest.raises(RuntimeError, match=REUSED):
        d.send(None)


@pytest.mark.parametrize(
    "thrown, raised",
    [
        (ValueError, ValueError),
        (ValueError("x"), ValueError),
        (5, TypeError),
    ],
)
def test_throw_drops_the_body_unrun(thrown, raised):
    d = aio.create_serial_connection(None, None, "/nonexistent/tty")
    with pytest.raises(raised) as info:
        d.throw(thrown)
    if isinstance(thrown, BaseException):
        assert info.value is thrown
    if raised is TypeError:
        assert str(info.value) == "exceptions must derive from BaseException"
    with pytest.raises(RuntimeError, match=REUSED):
        next(d)


def test_close_drops_the_body_unrun(run):
    d = aio.create_serial_connection(None, None, "/nonexistent/tty")
    assert d.close() is None
    d.close()

    async def main():
        with pytest.raises(RuntimeError, match=REUSED):
            await d  # no open is tried: the body has gone

    run(main())


def test_connection_for_serial_awaited_and_as_a_task(recorder, run):
    async def main():
        loop = asyncio.get_running_loop()
        ser = tambrelon.serial_for_url("loop://")
        d = aio.connection_for_serial(loop, recorder, ser)
        t, p = await asyncio.create_task(d)
        assert isinstance(p, recorder) and t.serial is ser and t._core.serial is ser
        with pytest.raises(RuntimeError, match=REUSED):
            await d
        t.write(b"ping")
        await p.until(4)
        t.close()
        await p.lost
        return bytes(p.data)

    assert run(main()) == b"ping"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: aio.open_serial_connection("loop://"),
         "open_serial_connection() takes 0 positional arguments but 1 was given"),
        (lambda: aio.create_serial_connection(None, None),
         "create_serial_connection() missing 1 required positional argument: 'url'"),
        (lambda: aio.connection_for_serial(None, None, None, None),
         "connection_for_serial() takes 3 positional arguments but 4 were given"),
        (lambda: aio.connection_for_serial(None, None, serial_instance=None, x=1),
         "connection_for_serial() got an unexpected keyword argument 'x'"),
    ],
)
def test_argument_errors_come_at_the_call(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_create_serial_connection_passes_the_port_arguments(recorder, run):
    async def main():
        loop = asyncio.get_running_loop()
        t, p = await aio.create_serial_connection(loop, recorder, "loop://", 19200, bytesize=7)
        got = (t.serial.baudrate, t.serial.bytesize, type(t.serial) is tambrelon.Serial)
        t.close()
        await p.lost
        return got

    assert run(main()) == (19200, 7, True)


def test_a_failing_factory_or_protocol_is_raised_from_the_step(run):
    class NoMade:
        pass

    async def main():
        loop = asyncio.get_running_loop()
        with pytest.raises(ZeroDivisionError):
            await aio.create_serial_connection(loop, lambda: 1 / 0, "loop://")
        ser = tambrelon.serial_for_url("loop://")
        with pytest.raises(AttributeError):
            await aio.connection_for_serial(loop, NoMade, ser)
        with pytest.raises(TypeError, match="SerialBase"):
            await aio.connection_for_serial(loop, asyncio.Protocol, object())

    run(main())


def test_open_serial_connection_readline_round_trip_on_loop(run):
    async def main():
        reader, writer = await aio.open_serial_connection(url="loop://", baudrate=115200)
        assert isinstance(reader, asyncio.StreamReader) and isinstance(writer, asyncio.StreamWriter)
        assert writer.transport.serial.baudrate == 115200
        writer.write(b"first line\nsecond")
        writer.write(b" line\n")
        await writer.drain()
        lines = [await reader.readline(), await reader.readline()]
        writer.close()
        await writer.wait_closed()
        return lines, writer.transport.serial.is_open

    assert run(main()) == ([b"first line\n", b"second line\n"], False)


def test_open_serial_connection_readline_round_trip_on_a_pty(run, pair):
    state, path = pair
    master = state["master"]

    async def main():
        loop = asyncio.get_running_loop()
        reader, writer = await aio.open_serial_connection(loop=loop, limit=1 << 16, url=path)
        writer.write(b"hello far end\n")
        await writer.drain()

        def echo_line():
            line = b""
            while not line.endswith(b"\n"):
                line += os.read(master, 100)
            os.write(master, line.upper())

        await asyncio.to_thread(echo_line)
        line = await reader.readline()
        writer.close()
        await writer.wait_closed()
        return line

    assert run(main()) == b"HELLO FAR END\n"


@pytest.mark.parametrize("make", [
    lambda factory: aio.create_serial_connection(None, factory, "loop://"),
    lambda factory: aio.connection_for_serial(None, factory, tambrelon.serial_for_url("loop://", do_not_open=True)),
    lambda factory: aio.open_serial_connection(loop=factory, url="loop://"),
])
def test_a_deferred_in_a_reference_cycle_is_collected(make):
    import gc
    import weakref

    class Factory:
        pass

    factory = Factory()
    factory.deferred = make(factory)  # the body holds the factory, which holds the Deferred
    gone = weakref.ref(factory)
    del factory
    gc.collect()
    assert gone() is None
