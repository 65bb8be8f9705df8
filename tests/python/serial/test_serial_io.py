import array
import asyncio
import gc
import os
import random
import signal
import threading
import time

import pytest

import tambrelon
from tambrelon import PortNotOpenError, Serial, aio

NOT_OPEN = "Attempting to use a port that is not open"


@pytest.fixture
def loop():
    port = Serial("loop://", timeout=0.2)
    yield port
    port.close()


def notes(info):
    return getattr(info.value, "__notes__", [])


class TestBlockingReadsAndWrites:
    def test_round_trip(self, loop):
        assert loop.write(b"hello") == 5
        assert loop.read(5) == b"hello"
        assert loop.write("é") == 2 and loop.read(2) == "é".encode()
        assert loop.write(bytearray(b"ab")) == 2 and loop.write(memoryview(b"c")) == 1
        assert loop.read(10) == b"abc"  # ends by timeout with what arrived

    def test_zero_sizes(self, loop):
        assert loop.read(0) == b"" and loop.readline(0) == b""

    @pytest.mark.parametrize("call", [lambda p: p.read(0), lambda p: p.readline(0), lambda p: p.read(),
                                      lambda p: p.write(b"x"), lambda p: p.flush(), lambda p: p.readlines()])
    def test_closed_port(self, call):
        with pytest.raises(PortNotOpenError, match=NOT_OPEN):
            call(Serial())

    def test_lines(self, loop):
        loop.write(b"one\ntwo\nthree")
        assert loop.readline() == b"one\n"
        assert loop.readline(-5) == b"two\n"
        assert loop.readline(2) == b"th"
        assert loop.readline() == b"ree"  # partial, by timeout
        loop.write(b"a\nb\n")
        assert loop.readlines() == [b"a\n", b"b\n"]
        loop.write(b"a\nb\n")
        assert loop.readlines(1) == [b"a\n"]
        assert loop.readlines(-3) == [b"b\n"]

    def test_read_until(self, loop):
        loop.write(b"ab\ncd;ef")
        assert loop.read_until() == b"ab\n"
        assert loop.read_until(b";") == b"cd;"
        assert loop.read_until(None, 1) == b"e"
        assert loop.read_until(b"") == b"f"

    @pytest.mark.parametrize(
        "call, error, note",
        [
            (lambda p: p.read(-1), OverflowError, "size"),
            (lambda p: p.read("1"), TypeError, "size"),
            (lambda p: p.readline(2**63), OverflowError, "size"),
            (lambda p: p.readlines(1.5), TypeError, "hint"),
            (lambda p: p.read_until(5, size=-1), OverflowError, "size"),
            (lambda p: p.read_until(5), TypeError, None),
            (lambda p: p.write(5), TypeError, None),
            (lambda p: p.send_break("1"), TypeError, "duration"),
            (lambda p: p.read(1, 2), TypeError, None),
        ],
    )
    def test_argument_errors(self, call, error, note):
        with pytest.raises(error) as info:
            call(Serial())
        assert notes(info) == ([f"while processing '{note}'"] if note else [])

    def test_write_error_text(self):
        with pytest.raises(TypeError, match="a bytes-like object or str is required, not 'int'"):
            Serial().write(5)

    @pytest.mark.parametrize("duration", [-0.5, float("nan")])
    def test_bad_break_duration_even_when_closed(self, duration):
        with pytest.raises(ValueError, match="duration must be a non-negative number"):
            Serial().send_break(duration)

    @pytest.mark.parametrize("duration", [0, -0.0, 0.01])
    def test_break(self, loop, duration):
        assert loop.send_break(duration) is None
        assert loop.break_condition is False

    def test_flush_returns_none(self, loop):
        loop.write(b"x")
        assert loop.flush() is None


class TestReadinto:
    def test_partial_fill(self, loop):
        loop.write(b"xy")
        buf = bytearray(b"....")
        assert loop.readinto(buf) == 2
        assert buf == bytearray(b"xy..")

    def test_read_only_target_keeps_the_bytes_for_the_next_read(self, loop):
        loop.write(b"abcd")
        with pytest.raises(TypeError):
            loop.readinto(b"abcd")
        assert loop.in_waiting == 4
        assert loop.read(4) == b"abcd"

    def test_counts_items_not_bytes(self, loop):
        loop.write(b"abcd")
        with pytest.raises(TypeError):
            loop.readinto(array.array("h", [0, 0]))
        # Two items, so two bytes were taken, and given back.
        assert loop.in_waiting == 4
        assert loop.read(4) == b"abcd"

    def test_needs_a_length(self, loop):
        with pytest.raises(TypeError):
            loop.readinto(5)


def test_iteration_stops_at_an_empty_read(loop):
    loop.write(b"a\nb\nc")
    assert list(loop) == [b"a\n", b"b\n", b"c"]


class TestOverrides:
    def test_read_all(self, loop):
        with pytest.raises(PortNotOpenError):
            Serial().read_all()
        loop.write(b"abc")
        assert loop.read_all() == b"abc"

    def test_subclass_read_changes_read_all_only(self):
        class Mine(Serial):
            def read(self, size=1):
                return b"mine"

        port = Mine("loop://", timeout=0.1)
        port.write(b"x\n")
        assert port.read_all() == b"mine"
        assert next(iter(port)) == b"x\n"
        port.write(b"y")
        buf = bytearray(1)
        assert port.readinto(buf) == 1 and buf == b"y"
        port.close()


def test_docstrings():
    assert Serial.read.__text_signature__ == "($self, size=1)"
    assert Serial.read_until.__text_signature__ == "(self, /, expected=b'\\n', size=None)"
    assert aio.Serial.send_break.__text_signature__ == "($self, duration=0.25)"
    assert Serial.read.__doc__ is None and aio.Serial.__doc__ == "Serial port whose I/O methods return futures."


class TestThreads:
    def test_close_ends_a_blocked_read(self):
        port = Serial("loop://")
        errors = []

        def reader():
            try:
                port.read()
            except Exception as e:
                errors.append(e)

        t = threading.Thread(target=reader)
        t.start()
        time.sleep(0.2)  # past the inline slice
        port.close()
        t.join(5)
        assert not t.is_alive()
        assert len(errors) == 1 and isinstance(errors[0], PortNotOpenError)

    def test_a_read_and_a_write_run_together(self):
        port = Serial("loop://", timeout=2)
        got = []
        t = threading.Thread(target=lambda: got.append(port.read(3)))
        t.start()
        time.sleep(0.1)
        assert port.write(b"abc") == 3
        t.join(5)
        assert got == [b"abc"]
        port.close()

    def test_cancel_read_ends_a_blocked_read(self):
        port = Serial("loop://")
        got = []
        t = threading.Thread(target=lambda: got.append(port.read(5)))
        t.start()
        time.sleep(0.2)
        port.cancel_read()
        t.join(5)
        assert got == [b""]
        port.close()


@pytest.mark.timeout(20)
def test_sigint_interrupts_a_long_read():
    port = Serial("loop://")
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        alarm = signal.signal(signal.SIGALRM, lambda *_: signal.raise_signal(signal.SIGINT))
        started = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            port.read()
        # Within one 50 ms wait slice of the signal, with some room for a busy host.
        assert time.monotonic() - started < 0.3 + 0.5
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, alarm)
        signal.signal(signal.SIGINT, previous)
    port.timeout = 1
    port.write(b"ok")
    assert port.read(2) == b"ok"
    port.close()


@pytest.mark.timeout(20)
def test_blocking_call_from_a_done_callback_on_a_worker():
    port = aio.Serial("loop://")
    blocking = Serial("loop://", timeout=2)
    results, done = [], threading.Event()

    def callback(future):
        # On a runtime worker: a blocking read there must neither be refused
        # nor stall the other tasks (the write below completes meanwhile).
        results.append(threading.current_thread().name)
        results.append(blocking.read(2))
        done.set()

    pending = port.read(1)
    pending.add_done_callback(callback)
    time.sleep(0.1)
    writer = threading.Timer(0.3, lambda: blocking.write(b"hi"))
    writer.start()
    port.write(b"x").result()
    assert done.wait(10)
    assert results[1] == b"hi"
    writer.join()
    port.close()
    blocking.close()


@pytest.mark.timeout(20)
def test_calls_that_end_at_once_on_a_worker_start_no_helper_thread():
    # A worker that may block starts a helper to stand in for it; a read or
    # write that needs no wait must not pay for one. A helper outlives the
    # call by a few milliseconds, so the count right after it shows one.
    port = aio.Serial("loop://")
    blocking = Serial("loop://", timeout=2)
    results, counts, done = [], [], threading.Event()

    def threads():
        return len(os.listdir("/proc/self/task"))

    def callback(future):
        counts.append(threads())
        for _ in range(20):
            results.append(blocking.write(b"ab"))
            counts.append(threads())
            results.append(blocking.read(2))
            counts.append(threads())
        done.set()

    port.read(1).add_done_callback(callback)
    port.write(b"x").result()
    assert done.wait(10)
    assert results == [2, b"ab"] * 20
    assert max(counts) == counts[0], counts
    port.close()
    blocking.close()


class TestAio:
    def test_resolved_at_once(self):
        future = aio.Serial().read()
        assert future.done()
        with pytest.raises(PortNotOpenError, match=NOT_OPEN):
            future.result()
        assert aio.Serial().send_break(-1).done()
        with pytest.raises(ValueError, match="duration must be a non-negative number"):
            aio.Serial().send_break(-1).result()
        with pytest.raises(OverflowError):
            aio.Serial().read(-1)

    def test_awaited_round_trip(self):
        async def main():
            async with aio.serial_for_url("loop://") as port:
                assert isinstance(port, aio.Serial)
                assert await port.write(b"abc") == 3
                assert await port.read(3) == b"abc"
                port.timeout = 0.1
                await port.write(b"a\nb\n")
                assert await port.readlines() == [b"a\n", b"b\n"]
                await port.write(b"xyz")
                assert await port.read_all() == b"xyz"
                assert await port.flush() is None
                assert await port.send_break(0) is None
            assert not port.is_open
            return port

        asyncio.run(main())

    def test_context_manager_edges(self):
        async def main():
            async with aio.Serial() as port:
                assert not port.is_open
            with pytest.raises(PortNotOpenError):
                await aio.Serial().flush()
            with pytest.raises(RuntimeError):
                async with aio.Serial("loop://") as port:
                    raise RuntimeError
            assert not port.is_open
            port = aio.Serial("loop://")
            assert await port.__aexit__(1, 2, 3) is None and not port.is_open
            assert await port.__aexit__() is None
            with pytest.raises(TypeError):
                port.__aexit__(x=1)
            port = aio.Serial()
            port.port = "/nonexistent/tty"
            with pytest.raises(tambrelon.SerialException):
                async with port:
                    pass

        asyncio.run(main())

    def test_dropped_future_keeps_reading(self):
        port = aio.Serial("loop://", timeout=2)
        port.read(1)  # dropped at once
        gc.collect()
        time.sleep(0.1)
        port.write(b"ab").result()
        assert port.read(2).wait(5) == b"b"
        port.close()

    def test_dropping_the_port_ends_a_pending_read(self):
        port = aio.Serial("loop://")
        pending = port.read(1)
        del port
        gc.collect()
        with pytest.raises(PortNotOpenError):
            pending.wait(5)

    def test_cancelling_the_future_leaves_the_port_usable(self):
        port = aio.Serial("loop://", timeout=2)
        pending = port.read(1)
        assert pending.cancel() and pending.cancelled()
        time.sleep(0.1)
        port.write(b"z").result()
        assert port.read(1).wait(5) == b"z"
        port.close()

    def test_serial_for_url_gives_the_object(self):
        port = aio.serial_for_url("loop://", do_not_open=True)
        assert type(port) is aio.Serial and not port.is_open
        assert type(tambrelon.serial_for_url("loop://")) is Serial


@pytest.mark.timeout(60)
def test_stress_threads_on_one_loopback_port():
    port = Serial("loop://", timeout=0.05)
    stop = time.monotonic() + 3
    sent, received, errors = bytearray(), bytearray(), []
    # Each side keeps its own order; the port still runs a read and a write together.
    write_order, read_order = threading.Lock(), threading.Lock()

    def writer(seed):
        rng = random.Random(seed)
        while time.monotonic() < stop:
            chunk = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 64)))
            with write_order:
                n = port.write(chunk)
                sent.extend(chunk[:n])
            if rng.random() < 0.05:
                port.cancel_write()

    def reader(seed):
        rng = random.Random(seed)
        while time.monotonic() < stop + 0.5:
            with read_order:
                try:
                    data = port.read(rng.randrange(1, 128))
                except PortNotOpenError:
                    return
                received.extend(data)
            if rng.random() < 0.05:
                port.cancel_read()

    threads = [threading.Thread(target=writer, args=(i,)) for i in range(3)]
    threads += [threading.Thread(target=reader, args=(10 + i,)) for i in range(3)]
    for t in threads:
        t.start()
    for t in threads[:3]:
        t.join(30)
    time.sleep(0.3)
    port.close()
    for t in threads[3:]:
        t.join(30)
    assert not any(t.is_alive() for t in threads)
    assert not errors
    # Nothing lost in the middle, nothing corrupted: what arrived is a prefix of what was sent.
    assert bytes(received) == bytes(sent[: len(received)])
    assert len(received) > 0
