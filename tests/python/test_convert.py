import array
import asyncio

import pytest

NOTE = ["while processing 'value'"]


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no")


class Floaty:
    def __float__(self):
        return 6.0


class Index:
    def __index__(self):
        return 7


@pytest.mark.parametrize(
    "value, expected",
    [
        (b"ab", b"ab"),
        (bytearray(b"cd"), b"cd"),
        (memoryview(b"xyz")[1:], b"yz"),
        (array.array("B", [1, 2]), b"\x01\x02"),
        ("é", b"\xc3\xa9"),
        (type("B", (bytes,), {})(b"q"), b"q"),
        (type("S", (str,), {})("s"), b"s"),
    ],
)
def test_to_bytes_accepts(testing, value, expected):
    got = testing.to_bytes(value)
    assert got == expected and type(got) is bytes


@pytest.mark.parametrize(
    "value, error, message",
    [
        (5, TypeError, "a bytes-like object or str is required, not 'int'"),
        (None, TypeError, "a bytes-like object or str is required, not 'NoneType'"),
        ("\ud800", UnicodeEncodeError, None),
    ],
)
def test_to_bytes_refuses(testing, value, error, message):
    with pytest.raises(error) as info:
        testing.to_bytes(value)
    if message:
        assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


def test_describe(testing):
    assert testing.describe("8") == "'8'"
    assert testing.describe(BadRepr()) == "<unprintable>"


@pytest.mark.parametrize(
    "value, expected",
    [
        (9600, 9600), (9600.7, 9600), ("115200", 115200), (0, 0),
        (4294967295, 4294967295), (Index(), 7),
        (-1, "Not a valid baudrate: -1"),
        (4294967296, "Not a valid baudrate: 4294967296"),
        (None, "Not a valid baudrate: None"),
        ("fast", "Not a valid baudrate: 'fast'"),
        (2**64, "Not a valid baudrate: 18446744073709551616"),
        (BadRepr(), "Not a valid baudrate: <unprintable>"),
    ],
)
def test_baudrate(testing, value, expected):
    check(testing.baudrate, value, expected)


@pytest.mark.parametrize(
    "value, expected",
    [
        (8, 8), (5.0, 5), (Floaty(), 6), (Index(), 7),
        (7.5, "Not a valid byte size: 7.5"),
        (9, "Not a valid byte size: 9"),
        (True, "Not a valid byte size: 1"),
        ("8", "Not a valid byte size: '8'"),
        (float("nan"), "Not a valid byte size: nan"),
        (float("inf"), "Not a valid byte size: inf"),
        (1e300, "Not a valid byte size: 1e+300"),
        (2.0**63, "Not a valid byte size: 9223372036854775807"),
        (-(2.0**63), "Not a valid byte size: -9223372036854775808"),
    ],
)
def test_bytesize(testing, value, expected):
    check(testing.bytesize, value, expected)


def check(convert, value, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError) as info:
            convert(value)
        assert str(info.value) == expected
        assert info.value.__notes__ == NOTE
    else:
        assert convert(value) == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        (2, 2), (2.0, 2.0), (True, 1), (-1, -1), (2**63, 2.0**63), (Index(), 7.0),
        (None, None),
    ],
)
def test_seconds_round_trip_keeps_int_or_float(testing, value, expected):
    got = testing.seconds(value)
    assert got == expected and type(got) is type(expected)


def test_seconds_refuses(testing):
    with pytest.raises(ValueError) as info:
        testing.seconds("1")
    assert str(info.value) == "Not a valid timeout: '1'"
    assert info.value.__notes__ == NOTE


IO, TIMEOUT, NOT_OPEN, ALREADY_OPEN, NOT_CONFIGURED, INVALID, CANCELLED, FORKED = range(8)


@pytest.mark.parametrize(
    "kind, cls, args",
    [
        (IO, "SerialException", ("gone",)),
        (TIMEOUT, "SerialTimeoutException", ("Write timeout",)),
        (NOT_OPEN, "PortNotOpenError", ("Attempting to use a port that is not open",)),
        (ALREADY_OPEN, "SerialException", ("Port is already open.",)),
        (NOT_CONFIGURED, "SerialException", ("Port must be configured before it can be used.",)),
        (INVALID, "ValueError", ("bad",)),
        (FORKED, "SerialException", ("tambrelon cannot be used in a child process created by fork()",)),
    ],
)
def test_serial_error_mapping(testing, kind, cls, args):
    message = {IO: "gone", TIMEOUT: "Write timeout", INVALID: "bad"}.get(kind, "")
    error = testing.serial_error(kind, message)
    assert type(error).__name__ == cls
    assert error.args == args
    if cls != "ValueError":
        assert isinstance(error, OSError)
        assert type(error).__module__ == "tambrelon"


def test_io_error_with_errno(testing):
    error = testing.serial_error(IO, "No such file or directory", 2)
    assert (error.errno, error.strerror) == (2, "No such file or directory")
    assert str(error) == "[Errno 2] No such file or directory"


def test_cancelled_has_no_arguments(testing):
    error = testing.serial_error(CANCELLED, "ignored")
    assert type(error) is asyncio.CancelledError and error.args == ()


def test_timeout_is_caught_as_serial_exception(testing):
    error = testing.serial_error(TIMEOUT, "Write timeout")
    serial_exception = type(error).__mro__[1]
    assert serial_exception.__name__ == "SerialException"
    with pytest.raises(OSError):
        raise error
