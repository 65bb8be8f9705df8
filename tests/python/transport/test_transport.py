import asyncio
import threading
import time

import pytest

import tambrelon
from tambrelon import aio

pytestmark = pytest.mark.timeout(60)


async def connect(recorder, url="loop://", **kwargs):
    loop = asyncio.get_running_loop()
    transport, protocol = await aio.create_serial_connection(loop, recorder, url, **kwargs)
    await asyncio.sleep(0)  # connection_made, then the first read job
    return transport, protocol


def test_a_fresh_transport(recorder, run):
    async def main():
        t, p = await connect(recorder)
        core = t._core
        facts = {
            "class": (type(t).__name__, type(t).__module__, type(t) is aio.SerialTransport),
            "base": isinstance(t, asyncio.Transport),
            "core": type(core).__name__,
            "limits": t.get_write_buffer_limits(),
            "size": t.get_write_buffer_size(),
            "reading": t.is_reading(),
            "closing": t.is_closing(),
            "extra": (t.get_extra_info("serial") is t.serial, t.get_extra_info("peername"),
                      t.get_extra_info("x", 5)),
            "eof": t.can_write_eof(),
            "fields": (t.loop is asyncio.get_running_loop(), t.serial is core.serial, core.loop is t.loop),
            "protocol": t.get_protocol() is p,
            "timeouts": (t.serial.timeout, t.serial.write_timeout),
        }
        with pytest.raises(NotImplementedError, match="^Serial connections do not support end-of-file$"):
            t.write_eof()
        t.close()
        await p.lost
        return facts

    assert run(main()) == {
        "class": ("SerialTransport", "tambrelon.aio", True),
        "base": True,
        "core": "_TransportCore",
        "limits": (16384, 65536),
        "size": 0,
        "reading": True,
        "closing": False,
        "extra": (True, None, 5),
        "eof": False,
        "fields": (True, True, True),
        "protocol": True,
        "timeouts": (0, 0),
    }


def test_the_class_and_the_module_hook():
    assert aio.SerialTransport.__doc__ == "An asyncio transport over a serial port."
    assert aio.SerialTransport.__slots__ == ("_core", "__weakref__")
    assert "SerialTransport" in aio.__all__ and "__getattr__" not in aio.__all__
    with pytest.raises(AttributeError, match="^module 'tambrelon.aio' has no attribute 'Nothing'$"):
        aio.Nothing
    with pytest.raises(TypeError):
        aio.__getattr__(5)
    # An instance without its core only raises.
    with pytest.raises(AttributeError):
        aio.SerialTransport.__new__(aio.SerialTransport).write(b"x")


def test_repr_shows_the_protocol_until_it_is_lost(recorder, run):
    async def main():
        t, p = await connect(recorder)
        loop = asyncio.get_running_loop()
        before = repr(t)
        expected_before = f"SerialTransport({loop!r}, {p!r}, {t.serial!r})"
        t.close()
        await p.lost
        # The port is closed now, which the serial object's repr shows.
        return before == expected_before, repr(t) == f"SerialTransport({loop!r}, None, {t.serial!r})"

    assert run(main()) == (True, True)


def test_argument_errors_name_the_core(recorder, run):
    async def main():
        t, p = await connect(recorder)
        errors = []
        for call in (lambda: t.write(), lambda: t.write(123), lambda: t.get_extra_info(5),
                     lambda: t.set_write_buffer_limits(high="x"), lambda: t.writelines(5)):
            with pytest.raises(TypeError) as info:
                call()
            errors.append((str(info.value), getattr(info.value, "__notes__", [])))
        t.write(data=b"k")  # keywords pass through the forwarding
        await p.until(1)
        t.close()
        await p.lost
        return errors, bytes(p.data)

    errors, data = run(main())
    assert errors[0] == ("_TransportCore.write() missing 1 required positional argument: 'data'", [])
    assert errors[2][1] == ["while processing 'name'"]
    assert errors[3][1] == ["while processing 'high'"]
    assert data == b"k"


@pytest.mark.parametrize(
    "kwargs, limits",
    [
        ({}, (16384, 65536)),
        ({"high": 100}, (25, 100)),
        ({"high": 7}, (1, 7)),
        ({"low": 10}, (10, 40)),
        ({"high": 0, "low": 0}, (0, 0)),
        ({"high": 5, "low": 5}, (5, 5)),
        ({"high": None, "low": 3}, (3, 12)),
        ({"low": 2**62}, (2**62, 2**63 - 1)),
    ],
)
def test_write_buffer_limits(recorder, run, kwargs, limits):
    async def main():
        t, p = await connect(recorder)
        t.set_write_buffer_limits(high=3, low=1)
        t.set_write_buffer_limits(**kwargs)
        got = t.get_write_buffer_limits()
        t.close()
        await p.lost
        return got

    assert run(main()) == limits


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"high": 10, "low": 20}, "high (10) must be >= low (20) must be >= 0"),
        ({"high": -4}, "high (-4) must be >= low (-1) must be >= 0"),
        ({"low": -1}, "high (-4) must be >= low (-1) must be >= 0"),
    ],
)
def test_refused_limits_change_nothing(recorder, run, kwargs, message):
    async def main():
        t, p = await connect(recorder)
        with pytest.raises(ValueError) as info:
            t.set_write_buffer_limits(**kwargs)
        got = t.get_write_buffer_limits()
        t.close()
        await p.lost
        return str(info.value), got

    assert run(main()) == (message, (16384, 65536))


def test_writes_buffer_and_go_out_in_call_order(recorder, run):
    async def main():
        t, p = await connect(recorder)
        t.write(b"ab")      # starts a job
        t.write("é")        # str: UTF-8
        t.write(b"")        # nothing
        t.write(bytearray(b"cd"))
        with pytest.raises(TypeError):
            t.writelines([b"e", 1, b"f"])
        t.writelines(iter([memoryview(b"gh"), b"i"]))
        await p.until(10)
        t.close()
        await p.lost
        return bytes(p.data)

    assert run(main()) == b"ab\xc3\xa9cdeghi"


# Backlog = the running chunk + the buffer. Each case: the limits, the
# writes made in one go (the first starts a job whose chunk counts until its
# completion reaches the loop), and the signals that follow, each with the
# backlog it saw.
@pytest.mark.parametrize(
    "high, low, writes, signals",
    [
        (20, 10, [20], []),                                  # exactly high: no pause
        (20, 10, [20, 1], [("pause", 21), ("resume", 1)]),  # one more: pause
        (20, 10, [15, 10], [("pause", 25), ("resume", 10)]),  # exactly low once the chunk is done
        (20, 10, [15, 11], [("pause", 26), ("resume", 0)]),   # above low: only after the next chunk
        (0, 0, [1], [("pause", 1), ("resume", 0)]),
    ],
)
def test_water_marks(recorder, run, high, low, writes, signals):
    async def main():
        t, p = await connect(recorder)
        t.set_write_buffer_limits(high=high, low=low)
        for n in writes:
            t.write(b"w" * n)
        await p.until(sum(writes))
        await asyncio.sleep(0.05)
        t.close()
        await p.lost
        return [e for e in p.events if e[0] in ("pause", "resume")]

    assert run(main()) == signals


def test_lowering_high_below_the_backlog_pauses_at_once_and_raising_it_resumes_nothing(recorder, run):
    async def main():
        t, p = await connect(recorder)
        t.write(b"x" * 100)
        t.set_write_buffer_limits(high=50)
        paused = p.kinds().count("pause")
        t.set_write_buffer_limits(high=1000)
        resumed_at_once = p.kinds().count("resume")
        await p.until(100)
        t.close()
        await p.lost
        return paused, resumed_at_once, p.kinds().count("resume")

    assert run(main()) == (1, 0, 1)


def test_flush_drops_the_buffer_but_not_the_running_chunk(recorder, run):
    async def main():
        t, p = await connect(recorder)
        t.set_write_buffer_limits(high=4)
        t.write(b"run")
        t.write(b"held")
        assert t.get_write_buffer_size() == 7
        t.flush()
        size = t.get_write_buffer_size()
        await p.until(3)
        await asyncio.sleep(0.05)
        t.close()
        await p.lost
        return size, bytes(p.data), [e for e in p.events if e[0] in ("pause", "resume")]

    assert run(main()) == (3, b"run", [("pause", 7), ("resume", 0)])


def test_a_failing_pause_writing_is_reported_and_the_write_returns(recorder, run):
    class Failing(recorder):
        def pause_writing(self):
            raise ZeroDivisionError("pause")

    async def main():
        loop = asyncio.get_running_loop()
        contexts = []
        loop.set_exception_handler(lambda loop, context: contexts.append(context))
        t, p = await connect(Failing)
        t.set_write_buffer_limits(high=0)
        t.write(b"x")
        await p.until(1)
        t.close()
        await p.lost
        return contexts, t, p

    contexts, t, p = run(main())
    assert len(contexts) == 1
    c = contexts[0]
    assert list(c) == ["message", "exception", "transport", "protocol"]
    assert c["message"] == "protocol.pause_writing() failed"
    assert isinstance(c["exception"], ZeroDivisionError)
    assert c["transport"] is t and c["protocol"] is p


def test_pause_and_resume_reading_deliver_the_held_bytes_in_one_call(recorder, run):
    async def main():
        t, p = await connect(recorder)
        t.pause_reading()
        t.pause_reading()
        assert not t.is_reading()
        for chunk in (b"one", b"two", b"three"):
            t.serial.write(chunk)
            await asyncio.sleep(0.05)
        t.resume_reading()
        assert t.is_reading()
        t.resume_reading()  # without a pause: nothing
        await p.until(11)
        t.serial.write(b"four")
        await p.until(15)
        t.close()
        await p.lost
        return [e for e in p.events if e[0] == "data"]

    # The job that was running when reading paused returned "one"; the rest
    # waited in the port, for the reads after the resume.
    assert run(main()) == [("data", b"one"), ("data", b"twothree"), ("data", b"four")]


def test_set_protocol_moves_the_data(recorder, run):
    async def main():
        t, p = await connect(recorder)
        p2 = recorder()
        t.set_protocol(p2)
        assert t.get_protocol() is p2
        t.write(b"hi")
        await p2.until(2)
        t.close()
        await p2.lost
        return bytes(p.data), bytes(p2.data), p.lost.done()

    assert run(main()) == (b"", b"hi", False)


def test_a_failing_data_received_reaches_the_loop_and_reading_goes_on(recorder, run):
    class Failing(recorder):
        def data_received(self, data):
            super().data_received(data)
            if len(self.data) == 1:
                raise KeyError("first")

    async def main():
        loop = asyncio.get_running_loop()
        contexts = []
        loop.set_exception_handler(lambda loop, context: contexts.append(context))
        t, p = await connect(Failing)
        t.write(b"a")
        await p.until(1)
        t.write(b"b")
        await p.until(2)
        t.close()
        await p.lost
        return [type(c.get("exception")) for c in contexts], bytes(p.data)

    assert run(main()) == ([KeyError], b"ab")


def test_connection_made_comes_first_on_the_loop_thread_even_with_bytes_waiting(recorder, run):
    async def main():
        ser = tambrelon.serial_for_url("loop://")
        ser.write(b"early")
        loop = asyncio.get_running_loop()
        t, p = await aio.connection_for_serial(loop, recorder, ser)
        await p.until(5)
        t.close()
        await p.lost
        return p.kinds(), p.threads == {threading.get_ident()}

    kinds, one_thread = run(main())
    assert kinds[0] == "made" and kinds[1] == "data" and kinds[-1] == "lost"
    assert one_thread


def test_an_idle_transport_sees_no_call_across_idle_seconds(recorder, run):
    async def main():
        t, p = await connect(recorder)
        await asyncio.sleep(2.3)  # at least two idle read jobs end meanwhile
        t.serial.write(b"late")
        await p.until(4)
        t.close()
        await p.lost
        return [e for e in p.events if e[0] != "lost"]

    assert run(main()) == [("made",), ("data", b"late")]


def test_calls_from_another_thread_wake_the_loop(recorder, run):
    # The loop sleeps in its selector meanwhile, with nothing else to wake
    # it: what these calls schedule must, not the next idle read's end.
    def later(fn):
        def go():
            time.sleep(0.1)
            started.append(time.monotonic())
            fn()
        started = []
        threading.Thread(target=go).start()
        return started

    async def main():
        t, p = await connect(recorder)
        t.pause_reading()
        t.serial.write(b"held")
        await asyncio.sleep(0.1)  # the running read returns it, and it is held
        started = later(t.resume_reading)
        await p.until(4)
        resumed = time.monotonic() - started[0]
        started = later(t.abort)
        await p.lost
        return resumed, time.monotonic() - started[0], bytes(p.data)

    resumed, aborted, data = run(main())
    assert data == b"held"
    assert resumed < 0.5 and aborted < 0.5
