import asyncio
import os
import threading
import time

import pytest

import tambrelon
from tambrelon import aio

pytestmark = pytest.mark.timeout(60)


async def connect(factory, url="loop://", **kwargs):
    loop = asyncio.get_running_loop()
    transport, protocol = await aio.create_serial_connection(loop, factory, url, **kwargs)
    await asyncio.sleep(0)
    return transport, protocol


def lost_events(p):
    return [e for e in p.events if e[0] == "lost"]


def test_close_while_idle(recorder, run):
    async def main():
        t, p = await connect(recorder)
        t.close()
        at_once = (t.is_closing(), t.is_reading())
        t.close()  # changes nothing
        t.write(b"x")  # ignored
        size = t.get_write_buffer_size()
        exc = await p.lost
        await asyncio.sleep(0.05)
        return at_once, size, exc, lost_events(p), t.serial.is_open, t.get_protocol(), t.is_closing()

    at_once, size, exc, lost, is_open, protocol, closing = run(main())
    assert at_once == (True, False) and size == 0
    # Told while the port was still open, then the port closed.
    assert exc is None and lost == [("lost", None, True)]
    assert (is_open, protocol, closing) == (False, None, True)


def test_close_with_a_buffer_writes_it_all_first(recorder, run, pair, read_master):
    state, path = pair
    master = state["master"]
    data = bytes(range(256)) * 2048  # 512 KiB: far more than the pty holds
    got = {}

    def far_end():
        got["bytes"] = read_master(master, len(data), timeout=30)

    async def main():
        t, p = await connect(recorder, path)
        reader = threading.Thread(target=far_end)
        t.write(data[:1000])
        t.write(data[1000:])
        backlog = t.get_write_buffer_size()
        t.close()
        reader.start()
        exc = await p.lost
        size_at_end = t.get_write_buffer_size()
        await asyncio.to_thread(reader.join)
        return backlog, exc, size_at_end, t.serial.is_open

    backlog, exc, size_at_end, is_open = run(main(), timeout=40)
    assert backlog == len(data)
    assert exc is None and size_at_end == 0 and not is_open
    assert got["bytes"] == data


def test_abort_with_a_buffer_drops_it(recorder, run, pair):
    state, path = pair
    master = state["master"]

    async def main():
        t, p = await connect(recorder, path)
        t.write(b"a" * (1 << 20))  # the far end never reads: the job waits
        t.write(b"b" * 1000)
        t.abort()
        size = t.get_write_buffer_size()
        t.abort()
        t.close()
        exc = await p.lost
        await asyncio.sleep(0.05)
        return size, exc, lost_events(p), t.serial.is_open

    started = time.monotonic()
    size, exc, lost, is_open = run(main())
    assert size == 0 and exc is None and len(lost) == 1 and not is_open
    assert time.monotonic() - started < 10  # no drain waited for the far end
    os.set_blocking(master, False)
    sent = b""
    try:
        while chunk := os.read(master, 1 << 20):
            sent += chunk
    except BlockingIOError:
        pass
    assert b"b" not in sent and len(sent) < (1 << 20)


def test_abort_after_close_cuts_the_pending_writes(recorder, run, pair):
    state, path = pair

    async def main():
        t, p = await connect(recorder, path)
        t.write(b"a" * (1 << 20))
        t.close()
        await asyncio.sleep(0.1)
        assert not p.lost.done()  # still writing out
        t.abort()
        exc = await p.lost
        await asyncio.sleep(0.05)
        return exc, len(lost_events(p)), t.serial.is_open

    assert run(main()) == (None, 1, False)


def test_the_port_closed_elsewhere_ends_the_connection_with_the_read_error(recorder, run):
    async def main():
        t, p = await connect(recorder)
        t.serial.close()
        exc = await p.lost
        return exc, t.is_closing()

    exc, closing = run(main())
    assert isinstance(exc, tambrelon.PortNotOpenError) and closing


class RefusingClose(tambrelon.Serial):
    def close(self):
        super().close()
        raise MemoryError("close")


# The protocol's connection_lost raises; the port is closed all the same,
# and a failing close of the serial object is the failure the loop sees.
@pytest.mark.parametrize("serial_class, failures", [(tambrelon.Serial, [LookupError]),
                                                    (RefusingClose, [MemoryError])])
def test_a_protocol_raising_in_connection_lost_still_closes_the_port(recorder, run, serial_class, failures):
    class Failing(recorder):
        def connection_lost(self, exc):
            super().connection_lost(exc)
            raise LookupError("lost")

    async def main():
        loop = asyncio.get_running_loop()
        contexts = []
        loop.set_exception_handler(lambda loop, context: contexts.append(context))
        t, p = await aio.connection_for_serial(loop, Failing, serial_class("loop://"))
        await asyncio.sleep(0)
        t.close()
        await p.lost
        await asyncio.sleep(0.05)
        return [type(c.get("exception")) for c in contexts], t.serial.is_open

    assert run(main()) == (failures, False)


def test_the_loop_closed_while_a_read_job_runs(recorder):
    loop = asyncio.new_event_loop()
    try:
        async def start():
            t, p = await connect(recorder)
            await asyncio.sleep(0.05)
            return t, p

        t, p = loop.run_until_complete(start())
    finally:
        loop.close()
    assert t.serial.is_open
    t.serial.write(b"late")  # completes the read job, whose loop is gone
    deadline = time.monotonic() + 5
    while t.serial.is_open and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not t.serial.is_open
    assert p.kinds() == ["made"]


def test_a_vanishing_far_end_ends_with_the_device_error(recorder, run, pair):
    state, path = pair
    master = state["master"]

    async def main():
        t, p = await connect(recorder, path)
        os.write(master, b"before")
        await p.until(6)
        os.close(master)
        state["master"] = None
        exc = await p.lost
        await asyncio.sleep(0.05)
        return exc, bytes(p.data), t.serial.is_open, len(lost_events(p))

    exc, data, is_open, lost = run(main())
    assert type(exc) is tambrelon.SerialException
    assert data == b"before" and not is_open and lost == 1


def test_a_failing_write_is_reported_with_the_exception_connection_lost_gets(recorder, run, pair):
    state, path = pair
    master = state["master"]

    async def main():
        loop = asyncio.get_running_loop()
        contexts = []
        loop.set_exception_handler(lambda loop, context: contexts.append(context))
        t, p = await connect(recorder, path)
        t.write(b"z" * (1 << 20))  # waits on the far end
        await asyncio.sleep(0.05)
        os.close(master)
        state["master"] = None
        exc = await p.lost
        await asyncio.sleep(0.05)
        return contexts, exc, t, p

    contexts, exc, t, p = run(main())
    assert isinstance(exc, tambrelon.SerialException) and not t.serial.is_open
    # The read or the write notices first; a write that does is reported,
    # and its error is the one the protocol receives.
    for c in contexts:
        assert c["message"] == "Fatal write error on serial transport"
        assert c["exception"] is exc and c["transport"] is t and c["protocol"] is p


def test_writes_and_closes_from_many_threads(recorder, run, pair, read_master):
    state, path = pair
    master = state["master"]
    chunks = [bytes([65 + w]) * 50 + b"%02d" % i for w in range(4) for i in range(50)]
    got = bytearray()
    stop = threading.Event()

    def far_end():  # reads until told, then drains what is left
        import select
        while True:
            r, _, _ = select.select([master], [], [], 0.05)
            if r:
                got.extend(os.read(master, 65536))
            elif stop.is_set():
                return

    async def main():
        t, p = await connect(recorder, path)
        reader = threading.Thread(target=far_end)
        reader.start()
        go = threading.Barrier(5)

        def writer(w):
            go.wait()
            for i in range(50):
                t.write(bytes([65 + w]) * 50 + b"%02d" % i)

        def closer():
            go.wait()
            time.sleep(0.002)  # while the writers write, or just after
            t.close()
            t.close()

        try:
            await asyncio.gather(*(asyncio.to_thread(writer, w) for w in range(4)), asyncio.to_thread(closer))
            exc = await p.lost
        finally:
            stop.set()
        await asyncio.to_thread(reader.join)
        return exc, len(lost_events(p)), p.threads == {threading.get_ident()}

    exc, lost, one_thread = run(main(), timeout=40)
    assert exc is None and lost == 1 and one_thread
    data = bytes(got)
    assert data and len(data) % 52 == 0
    # What was written before the close went out whole and once; each
    # writer's chunks in its own order.
    pieces = [data[i:i + 52] for i in range(0, len(data), 52)]
    assert all(x in chunks for x in pieces)
    assert len(set(pieces)) == len(pieces)
    for w in range(4):
        mine = [x for x in pieces if x[0] == 65 + w]
        assert mine == [bytes([65 + w]) * 50 + b"%02d" % i for i in range(len(mine))]


def test_a_dropped_transport_is_collected_with_its_protocol(recorder):
    import gc
    import weakref

    loop = asyncio.new_event_loop()
    try:
        async def start():
            t, p = await connect(recorder)
            return weakref.ref(t), weakref.ref(p), t.serial

        transport, protocol, ser = loop.run_until_complete(start())
    finally:
        loop.close()
    ser.write(b"x")  # the read job ends; its loop is gone, so the port closes
    deadline = time.monotonic() + 5
    while ser.is_open and time.monotonic() < deadline:
        time.sleep(0.01)
    del ser
    for _ in range(50):
        gc.collect()
        if transport() is None and protocol() is None:
            break
        time.sleep(0.02)
    # The protocol holds its transport, which holds the core, which holds the protocol.
    assert transport() is None and protocol() is None


def on_another_thread(fn):
    worker = threading.Thread(target=fn)
    worker.start()
    worker.join()


def on_this_thread(fn):
    fn()


# "end" is close or abort; "data" arrives while reading is paused, so the
# running read job holds it.
ORDERS = [
    (("data", "end", "resume"), []),
    (("end", "data", "resume"), []),
    (("data", "resume", "end"), [b"held"]),
]


@pytest.mark.parametrize("steps, delivered", ORDERS)
@pytest.mark.parametrize("end", ["close", "abort"])
@pytest.mark.parametrize("caller", [on_this_thread, on_another_thread])
def test_held_bytes_never_follow_connection_lost(recorder, run, steps, delivered, end, caller):
    async def main():
        t, p = await connect(recorder)
        t.pause_reading()
        for step in steps:
            if step == "data":
                t.serial.write(b"held")
                await asyncio.sleep(0.1)  # the running read returns it
            else:
                caller(getattr(t, end) if step == "end" else t.resume_reading)
        await p.lost
        await asyncio.sleep(0.1)  # what was scheduled after it has run by now
        return p.kinds(), [e[1] for e in p.events if e[0] == "data"]

    kinds, data = run(main())
    assert kinds == ["made"] + ["data"] * len(delivered) + ["lost"]
    assert data == delivered


def test_an_end_while_resume_hands_over_the_held_bytes_still_comes_last(recorder, run):
    # The transport ends on another thread after resume_reading has taken
    # the held bytes and before it has scheduled them.
    class EndsOnLookup(recorder):
        def __getattribute__(self, name):
            if name == "data_received" and threading.current_thread() is resumer:
                object.__getattribute__(self, "transport").abort()
            return super().__getattribute__(name)

    resumer = None

    async def main():
        nonlocal resumer
        t, p = await connect(EndsOnLookup)
        t.pause_reading()
        t.serial.write(b"held")
        await asyncio.sleep(0.1)
        resumer = threading.Thread(target=t.resume_reading)
        resumer.start()
        resumer.join()
        await p.lost
        await asyncio.sleep(0.1)
        return p.kinds()

    assert run(main()) == ["made", "lost"]
