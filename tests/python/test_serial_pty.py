import os
import pty
import time

import pytest

from tambrelon import Serial, SerialException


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
