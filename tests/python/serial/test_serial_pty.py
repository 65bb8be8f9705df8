import os
import pty
import random
import select
import threading
import time

import pytest

from tambrelon import PortNotOpenError, Serial, SerialException


@pytest.fixture
def pair():
    master, slave = pty.openpty()
    path = os.ttyname(slave)
    yield master, path
    os.close(slave)
    os.close(master)


def test_open_as_a_new_user_would(pair):
    master, path = pair
    port = Serial(path, 115200, timeout=1)
    assert port.is_open and port.port == path and port.baudrate == 115200
    assert isinstance(port.fileno(), int)
    os.write(master, b"hello")
    deadline = time.monotonic() + 2
    while port.in_waiting < 5 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert port.in_waiting == 5
    port.reset_input_buffer()
    assert port.in_waiting == 0
    port.close()
    assert not port.is_open


def test_refused_parity_keeps_the_previous_settings(pair):
    _, path = pair
    port = Serial(path, timeout=1)
    before = port.get_settings()
    with pytest.raises(ValueError) as info:
        port.parity = "M"
    assert str(info.value) == "Invalid parity: 'M'"
    assert not getattr(info.value, "__notes__", [])
    assert port.parity == "N"
    # The whole record goes back, the timeouts that came with it included.
    with pytest.raises(ValueError, match="Invalid parity: 'S'"):
        port.apply_settings({"timeout": 5, "write_timeout": 2, "parity": "S"})
    assert port.get_settings() == before
    port.close()


def test_refused_init_keeps_name_and_open_state(pair):
    _, path = pair
    port = Serial(path, timeout=1)
    with pytest.raises(ValueError, match="Invalid parity: 'M'"):
        port.__init__("loop://", parity="M")
    assert port.port == path and port.is_open and port.parity == "N"
    port.close()


def test_open_failure_names_the_port():
    with pytest.raises(SerialException) as info:
        Serial("/nonexistent/tty")
    assert info.value.errno == 2
    assert "could not open port /nonexistent/tty" in str(info.value)


@pytest.mark.timeout(60)
def test_stress_threads_on_one_pty_port(pair):
    master, path = pair
    port = Serial(path, 115200, timeout=0.05)
    stop = time.monotonic() + 3
    fed, received = bytearray(), bytearray()
    sent, drained = bytearray(), bytearray()
    # Each direction keeps its own order; reads and writes still run together.
    read_order, write_order = threading.Lock(), threading.Lock()

    def feeder():  # the far end talking to us
        rng = random.Random(1)
        while time.monotonic() < stop:
            chunk = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 512)))
            os.write(master, chunk)
            fed.extend(chunk)

    def drainer():  # the far end listening
        while time.monotonic() < stop + 1:
            if select.select([master], [], [], 0.05)[0]:
                drained.extend(os.read(master, 65536))

    def reader(seed):
        rng = random.Random(seed)
        while True:
            with read_order:
                try:
                    data = port.read(rng.randrange(1, 2048))
                except PortNotOpenError:
                    return
                received.extend(data)
            if rng.random() < 0.05:
                port.cancel_read()

    def writer(seed):
        rng = random.Random(seed)
        while time.monotonic() < stop:
            chunk = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 512)))
            with write_order:
                n = port.write(chunk)
                sent.extend(chunk[:n])
            if rng.random() < 0.05:
                port.cancel_write()

    threads = [threading.Thread(target=feeder), threading.Thread(target=drainer)]
    threads += [threading.Thread(target=reader, args=(10 + i,)) for i in range(3)]
    threads += [threading.Thread(target=writer, args=(20 + i,)) for i in range(3)]
    for t in threads:
        t.start()
    threads[0].join(30)
    for t in threads[5:]:
        t.join(30)
    deadline = time.monotonic() + 5
    while len(received) < len(fed) and time.monotonic() < deadline:
        time.sleep(0.05)
    port.close()  # ends the readers with PortNotOpenError
    for t in threads:
        t.join(30)
    assert not any(t.is_alive() for t in threads)
    # Every byte, in order, both ways.
    assert bytes(received) == bytes(fed)
    assert bytes(drained) == bytes(sent)
    assert len(received) > 0 and len(sent) > 0
