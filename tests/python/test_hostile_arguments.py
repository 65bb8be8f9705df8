"""Arbitrary Python values thrown at every setter, constructor keyword and I/O
argument: each call succeeds or raises an ordinary argument error, one of the
library's own exceptions with a text, or exactly what the value's own method
raised. Nothing else escapes, nothing crashes, and the port still works."""

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import assume, given  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import tambrelon  # noqa: E402
from hostile import KEYWORDS, expect_sound, hostile, hostile_settings, not_a_real_path, scalars  # noqa: E402
from tambrelon import Serial, aio  # noqa: E402

SETTINGS_KEYS = ["baudrate", "bytesize", "parity", "stopbits", "xonxoff", "dsrdtr", "rtscts",
                 "timeout", "write_timeout", "inter_byte_timeout"]
setting_dicts = st.dictionaries(st.one_of(st.sampled_from(SETTINGS_KEYS), scalars.filter(
    lambda k: k.__hash__ is not None)), hostile, max_size=4)

SETTERS = ["baudrate", "bytesize", "parity", "stopbits", "timeout", "write_timeout", "inter_byte_timeout",
           "xonxoff", "rtscts", "dsrdtr", "exclusive", "rts", "dtr", "break_condition"]


def assert_usable(port):
    """The port still reads back what it writes, whatever was thrown at it."""
    port.apply_settings({"timeout": 0.5, "write_timeout": None, "inter_byte_timeout": None,
                         "baudrate": 9600, "bytesize": 8, "parity": "N", "stopbits": 1,
                         "xonxoff": False, "rtscts": False, "dsrdtr": False})
    port.break_condition = False
    port.reset_input_buffer()
    if isinstance(port, aio.Serial):
        assert port.write(b"ok").wait(5) == 2
        assert port.read(2).wait(5) == b"ok"
    else:
        assert port.write(b"ok") == 2
        assert port.read(2) == b"ok"


def short_duration(value):
    """A blocking break of a valid, long duration is a real wait, not a fault."""
    try:
        return not float(value) > 0.01
    except Exception:
        return True


@pytest.fixture(scope="module")
def blocking():
    port = Serial("loop://", timeout=0)
    yield port
    port.close()


@pytest.fixture(scope="module")
def future_port():
    port = aio.serial_for_url("loop://")
    yield port
    port.close()


@pytest.fixture(params=["blocking", "future_port"])
def any_port(request):
    return request.getfixturevalue(request.param)


@hostile_settings
@given(name=st.sampled_from(SETTERS), value=hostile)
def test_setters(any_port, name, value):
    expect_sound(lambda: setattr(any_port, name, value))
    assert_usable(any_port)


@hostile_settings
@given(value=hostile)
def test_port_setter_on_a_closed_port(value):
    assume(not_a_real_path(value))
    port = Serial()
    expect_sound(lambda: setattr(port, "port", value))
    port.close()


@hostile_settings
@given(d=st.one_of(hostile, setting_dicts))
def test_apply_settings(any_port, d):
    # Anything with a get method will do; without one, its lookup fails.
    expect_sound(lambda: any_port.apply_settings(d), () if hasattr(d, "get") else (AttributeError,))
    assert_usable(any_port)


@hostile_settings
@given(cls=st.sampled_from([Serial, aio.Serial]), keyword=st.sampled_from(KEYWORDS), value=hostile)
def test_constructor_keywords(cls, keyword, value):
    port = expect_sound(lambda: cls("loop://", **{keyword: value}))
    if port is not None:
        port.close()


@hostile_settings
@given(cls=st.sampled_from([Serial, aio.Serial]), value=hostile)
def test_constructor_port(cls, value):
    assume(not_a_real_path(value))
    port = expect_sound(lambda: cls(value))
    if port is not None:
        port.close()


@hostile_settings
@given(fn=st.sampled_from([tambrelon.serial_for_url, aio.serial_for_url]), url=hostile, extra=hostile)
def test_serial_for_url(fn, url, extra):
    assume(not_a_real_path(url))
    port = expect_sound(lambda: fn(url, timeout=extra))
    if port is not None:
        port.close()


CALLS = {
    "read": lambda p, v: p.read(v),
    "read_until": lambda p, v: p.read_until(v),
    "read_until size": lambda p, v: p.read_until(b"\n", v),
    "readline": lambda p, v: p.readline(v),
    "readlines": lambda p, v: p.readlines(v),
    "write": lambda p, v: p.write(v),
    "send_break": lambda p, v: p.send_break(v),
    "readinto": lambda p, v: p.readinto(v),
}


@hostile_settings
@given(method=st.sampled_from(sorted(CALLS)), value=hostile, waiting=st.binary(max_size=8))
def test_blocking_io_arguments(blocking, method, value, waiting):
    if method == "send_break":
        assume(short_duration(value))
    blocking.timeout = 0
    blocking.write_timeout = 0
    blocking.write(waiting)
    expect_sound(lambda: CALLS[method](blocking, value))
    assert_usable(blocking)


@hostile_settings
@given(method=st.sampled_from(sorted(set(CALLS) - {"readinto"})), value=hostile, waiting=st.binary(max_size=8))
def test_future_io_arguments(future_port, method, value, waiting):
    future_port.write(waiting).wait(5)

    def call():
        future = CALLS[method](future_port, value)
        # A valid call may wait for data or a long break: that is the call
        # working, so it is cancelled rather than waited out.
        try:
            return future.wait(0.05)
        except TimeoutError:
            future.cancel()
            return None

    expect_sound(call)
    assert_usable(future_port)
