"""A device that vanishes while it is being used (the pty's master closed,
which is the far end hanging up) ends what waits on it with the device's
error and closes the port, leaving no thread waiting and no descriptor open;
the runtime serves the other ports on, and the same port object works again
on a new device."""

import asyncio
import errno
import os
import pty
import threading
import time

import pytest

import tambrelon
from tambrelon import PortNotOpenError, SerialException, aio

pytestmark = pytest.mark.timeout(60)

# How long a call may take to end once its device has gone.
PROMPTLY = 1.0


def eventually(predicate, limit=10):
    deadline = time.monotonic() + limit
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.005)
    return predicate()


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def threads():
    return len(os.listdir("/proc/self/task"))


class Pty:
    def __init__(self):
        self.master, slave = pty.openpty()
        self.path = os.ttyname(slave)
        os.close(slave)  # the port's open is the only one
        # Held around every use of the master by a feeding thread, so that
        # it never writes to a descriptor number that was closed and reused.
        self.lock = threading.Lock()
        self.feeder = None

    def stream(self):
        """Keeps bytes flowing to the port until the hang-up."""
        os.set_blocking(self.master, False)

        def feed():
            while True:
                with self.lock:
                    if self.master is None:
                        return
                    try:
                        os.write(self.master, bytes(range(256)) * 16)
                    except BlockingIOError:
                        pass
                time.sleep(0.001)

        self.feeder = threading.Thread(target=feed, daemon=True)
        self.feeder.start()

    def hang_up(self):
        with self.lock:
            if self.master is not None:
                os.close(self.master)
                self.master = None
        if self.feeder is not None:
            self.feeder.join()
            self.feeder = None


@pytest.fixture
def ptys():
    made = []

    def make():
        made.append(Pty())
        return made[-1]

    yield make
    for p in made:
        p.hang_up()


@pytest.fixture(autouse=True, scope="module")
def runtime_started():
    # The runtime's own descriptors are made once per process; start it
    # before any count.
    p = Pty()
    tambrelon.Serial(p.path).close()
    p.hang_up()


@pytest.fixture(scope="module")
def loop():
    """An event loop on a thread of its own for the whole module; what its
    exception handler is given is kept in `loop.reports`."""
    loop = asyncio.new_event_loop()
    loop.reports = []
    loop.set_exception_handler(lambda _, context: loop.reports.append(context))
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    yield loop
    loop.call_soon_threadsafe(loop.stop)
    thread.join(5)
    loop.close()


def on_loop(loop, coro, limit=5):
    return asyncio.run_coroutine_threadsafe(coro, loop).result(limit)


FULL = b"\xa5" * (1 << 20)  # more than a pty queues: the write must wait


# Each way starts a call that waits on the device (given the port, its pty and
# the event loop) and returns a function that gives its outcome: the value, or
# raises its error.
def blocking(call):
    def start(port, device, loop):
        outcome = {}

        def body():
            try:
                outcome["value"] = call(port)
            except BaseException as e:  # noqa: BLE001 - handed to the test
                outcome["error"] = e

        thread = threading.Thread(target=body, daemon=True)
        thread.start()

        def result(limit):
            thread.join(limit)
            assert not thread.is_alive(), "the call is stuck"
            if "error" in outcome:
                raise outcome["error"]
            return outcome["value"]

        return result

    return start


def pending(call):
    def start(port, device, loop):
        f = call(port)
        assert not f.done()

        def result(limit):
            return f.wait(limit)

        return result

    return start


def read_and_write(port, device, loop):
    # Whichever of the two meets the device's error first closes the port;
    # that closing must not hand the other a mere "port not open".
    read, write = port.read(10), port.write(FULL)
    assert not read.done() and not write.done()

    def result(limit):
        with pytest.raises(SerialException) as info:
            write.wait(limit)
        assert not isinstance(info.value, PortNotOpenError), info.value
        return read.wait(limit)

    return result


class Watcher(asyncio.Protocol):
    """Records each call with the thread it came on."""

    def __init__(self):
        self.events = []
        self.received = 0
        self.lost = None  # set on the loop when the transport starts

    def _note(self, *event):
        self.events.append((threading.get_ident(),) + event)

    def connection_made(self, transport):
        self._note("made")

    def data_received(self, data):
        self._note("data")
        self.received += len(data)

    def connection_lost(self, exc):
        self._note("lost", exc)
        if not self.lost.done():
            self.lost.set_result(exc)


def transport(then):
    """A transport over the port; `then(transport, protocol, device)` puts it
    in the state in which the device is to vanish. Its outcome is the
    exception that connection_lost received."""

    def start(port, device, loop):
        protocol = Watcher()
        loop.reports.clear()

        async def connect():
            protocol.lost = loop.create_future()
            made, _ = await aio.connection_for_serial(loop, lambda: protocol, port)
            return made, threading.get_ident()

        made, loop_thread = on_loop(loop, connect())
        assert eventually(lambda: protocol.events), "no connection_made"
        then(made, protocol, device)

        def result(limit):
            async def lost():
                exc = await asyncio.wait_for(asyncio.shield(protocol.lost), limit)
                await asyncio.sleep(0.2)  # room for a second connection_lost
                return exc

            exc = on_loop(loop, lost(), limit + 1)
            kinds = [e[1] for e in protocol.events]
            assert kinds[0] == "made" and kinds.count("lost") == 1 and kinds[-1] == "lost", kinds
            assert {e[0] for e in protocol.events} == {loop_thread}
            assert made.is_closing() and made.get_protocol() is None
            # A write that the device's going ended may be reported, as any
            # failed write is; nothing else may reach the loop's handler.
            for context in loop.reports:
                assert context["message"] == "Fatal write error on serial transport", context
            assert exc is not None, "connection_lost(None) for a device that vanished"
            raise exc

        return result

    return start


def idle(t, protocol, device):
    pass


def streaming(t, protocol, device):
    device.stream()
    assert eventually(lambda: protocol.received > 0), "no bytes reached the protocol"


def stuck_writing(t, protocol, device):
    t.write(FULL)
    # The far end never reads: the job keeps most of it.
    time.sleep(0.1)
    assert t.get_write_buffer_size() > 0


WAYS = {
    # The hang-up comes during the inline slice, or after the hand-over.
    "read in its inline slice": (tambrelon, 0.01, blocking(lambda p: p.read(10))),
    "read after its hand-over": (tambrelon, 0.3, blocking(lambda p: p.read(10))),
    "readline after its hand-over": (tambrelon, 0.3, blocking(lambda p: p.readline())),
    "write on a full queue": (tambrelon, 0.3, blocking(lambda p: p.write(FULL))),
    "pending aio read": (aio, 0.1, pending(lambda p: p.read(10))),
    "pending aio write": (aio, 0.1, pending(lambda p: p.write(FULL))),
    "pending aio read and write together": (aio, 0.1, read_and_write),
    # A transport's connection_lost receives the error.
    "transport reading idle": (tambrelon, 0.3, transport(idle)),
    "transport over an aio port": (aio, 0.3, transport(idle)),
    "transport while data flows": (tambrelon, 0.3, transport(streaming)),
    "transport writing to a full queue": (tambrelon, 0.3, transport(stuck_writing)),
}


@pytest.mark.parametrize("way", WAYS)
def test_a_vanished_device_ends_the_call_and_leaves_nothing_behind(ptys, loop, way):
    module, hang_up_after, start = WAYS[way]
    fds, before = open_fds(), threads()
    device = ptys()
    port = module.Serial(device.path)
    result = start(port, device, loop)
    time.sleep(hang_up_after)
    device.hang_up()
    gone_at = time.monotonic()

    with pytest.raises(SerialException) as info:
        result(PROMPTLY + 5)
    assert time.monotonic() - gone_at < PROMPTLY
    # The device's own error, not the closing it caused.
    assert not isinstance(info.value, PortNotOpenError)
    assert info.value.errno == errno.EIO or "device disconnected" in str(info.value), info.value
    assert not port.is_open
    assert eventually(lambda: open_fds() == fds), (open_fds(), fds)
    # No helper that stood in for a blocked worker is left behind.
    assert eventually(lambda: threads() <= before), (threads(), before)

    # The runtime still serves another port of this process.
    other = ptys()
    neighbour = aio.Serial(other.path)
    f = neighbour.read(3)
    threading.Timer(0.1, os.write, (other.master, b"hey")).start()
    assert f.wait(5) == b"hey"
    neighbour.close()
    # So does the event loop, with another transport.
    protocol = Watcher()

    async def serve():
        protocol.lost = loop.create_future()
        t, _ = await aio.create_serial_connection(loop, lambda: protocol, other.path)
        os.write(other.master, b"hi")
        while protocol.received < 2:
            await asyncio.sleep(0.01)
        t.close()
        return await protocol.lost

    assert on_loop(loop, serve(), 10) is None

    # And the same port object works on a new device.
    again = ptys()
    port.port = again.path
    port.timeout = 5  # a transport left it at 0
    port.open()
    os.write(again.master, b"back")
    back = port.read(4)
    assert (back.wait(5) if module is aio else back) == b"back"
    port.close()
    assert eventually(lambda: open_fds() == fds + 2)  # the masters still open
