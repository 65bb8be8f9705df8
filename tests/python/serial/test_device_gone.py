"""A device that vanishes while it is being used (the pty's master closed,
which is the far end hanging up) ends what waits on it with the device's
error and closes the port, leaving no thread waiting and no descriptor open;
the runtime serves the other ports on, and the same port object works again
on a new device."""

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

    def hang_up(self):
        if self.master is not None:
            os.close(self.master)
            self.master = None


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


FULL = b"\xa5" * (1 << 20)  # more than a pty queues: the write must wait


# Each way starts a call that waits on the device and returns a function that
# gives its outcome: the value, or raises its error.
def blocking(call):
    def start(port):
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
    def start(port):
        f = call(port)
        assert not f.done()

        def result(limit):
            return f.wait(limit)

        return result

    return start


WAYS = {
    # The hang-up comes during the inline slice, or after the hand-over.
    "read in its inline slice": (tambrelon, 0.01, blocking(lambda p: p.read(10))),
    "read after its hand-over": (tambrelon, 0.3, blocking(lambda p: p.read(10))),
    "readline after its hand-over": (tambrelon, 0.3, blocking(lambda p: p.readline())),
    "write on a full queue": (tambrelon, 0.3, blocking(lambda p: p.write(FULL))),
    "pending aio read": (aio, 0.1, pending(lambda p: p.read(10))),
    "pending aio write": (aio, 0.1, pending(lambda p: p.write(FULL))),
    # The transport's connection_lost joins these ways with its own table
    # entry once it lands.
}


@pytest.mark.parametrize("way", WAYS)
def test_a_vanished_device_ends_the_call_and_leaves_nothing_behind(ptys, way):
    module, hang_up_after, start = WAYS[way]
    fds, before = open_fds(), threads()
    device = ptys()
    port = module.Serial(device.path)
    result = start(port)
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

    # And the same port object works on a new device.
    again = ptys()
    port.port = again.path
    port.open()
    os.write(again.master, b"back")
    back = port.read(4)
    assert (back.wait(5) if module is aio else back) == b"back"
    port.close()
    assert eventually(lambda: open_fds() == fds + 2)  # the masters still open
