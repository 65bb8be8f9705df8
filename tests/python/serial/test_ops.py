import math
import threading

import pytest

pytestmark = pytest.mark.timeout(30)


@pytest.fixture
def port(testing):
    p = testing.loop_port(timeout=0.1)
    yield p
    p.close()


@pytest.fixture
def closed(testing):
    p = testing.loop_port()
    p.close()
    return p


def error_name(f):
    return type(f.exception()).__name__


@pytest.mark.parametrize(
    "name, signature",
    [
        ("read", "($self, size=1)"),
        ("read_until", "(self, /, expected=b'\\n', size=None)"),
        ("readline", "(self, /, size=-1)"),
        ("readlines", "(self, /, hint=-1)"),
        ("write", "($self, data)"),
        ("flush", "($self)"),
        ("send_break", "($self, duration=0.25)"),
    ],
)
def test_both_kinds_of_method_carry_the_same_signature(testing, name, signature):
    port = testing.loop_port()
    for method in (getattr(port, name), getattr(port.blocking(), name)):
        assert method.__text_signature__ == signature
        assert method.__doc__ is None
    port.close()


@pytest.mark.parametrize(
    "call, error, note",
    [
        (lambda p: p.read(-1), OverflowError, "size"),
        (lambda p: p.read(2**64), OverflowError, "size"),
        (lambda p: p.read("1"), TypeError, "size"),
        (lambda p: p.readline(2**63), OverflowError, "size"),
        (lambda p: p.readlines(1.5), TypeError, "hint"),
        (lambda p: p.read_until(5, size=-1), OverflowError, "size"),  # size is converted first
        (lambda p: p.read_until(5), TypeError, None),
        (lambda p: p.write(5), TypeError, None),
        (lambda p: p.send_break("1"), TypeError, "duration"),
        (lambda p: p.read(1, 2), TypeError, None),
        (lambda p: p.write(), TypeError, None),
    ],
)
def test_argument_errors_are_raised_by_the_call(closed, call, error, note):
    for p in (closed, closed.blocking()):
        with pytest.raises(error) as info:
            call(p)
        notes = getattr(info.value, "__notes__", [])
        assert notes == ([f"while processing '{note}'"] if note else [])


def test_argument_error_texts(port):
    with pytest.raises(TypeError, match=r"^Serial\.read\(\) takes from 0 to 1 positional arguments but 2 were given$"):
        port.read(1, 2)
    with pytest.raises(TypeError, match=r"^Serial\.write\(\) missing 1 required positional argument: 'data'$"):
        port.write()


@pytest.mark.parametrize(
    "data, call, expected",
    [
        (b"ab\ncd", lambda p: p.readline(-5), b"ab\n"),
        (b"ab\ncd", lambda p: p.readline(0), b""),
        (b"ab\ncd", lambda p: p.readline(2), b"ab"),
        (b"a\nb\n", lambda p: p.readlines(), [b"a\n", b"b\n"]),
        (b"a\nb\n", lambda p: p.readlines(0), [b"a\n", b"b\n"]),
        (b"a\nb\n", lambda p: p.readlines(-3), [b"a\n", b"b\n"]),
        (b"a\nb\n", lambda p: p.readlines(1), [b"a\n"]),
        (b"xy\nz", lambda p: p.read_until(), b"xy\n"),
        (b"xy\nz", lambda p: p.read_until(None), b"xy\n"),
        (b"xy;z", lambda p: p.read_until(";"), b"xy;"),
        (b"xyz", lambda p: p.read_until(b"", 2), b"xy"),
        (b"xyz", lambda p: p.read(0), b""),
        (b"xyz", lambda p: p.read(), b"x"),
        (b"", lambda p: p.flush(), None),
        (b"", lambda p: p.send_break(0), None),
        (b"", lambda p: p.send_break(-0.0), None),
    ],
)
def test_operations_on_an_open_port(port, data, call, expected):
    if data:
        assert port.write(data).wait(10) == len(data)
    assert call(port).wait(10) == expected


def test_blocking_operations_give_the_same_values(port):
    blocking = port.blocking()
    assert blocking.write(bytearray(b"a\nb\n")) == 4
    assert blocking.readlines() == [b"a\n", b"b\n"]
    assert blocking.flush() is None
    assert blocking.send_break(0.01) is None


@pytest.mark.parametrize(
    "call",
    [lambda p: p.read(0), lambda p: p.readline(0), lambda p: p.read(), lambda p: p.write(b"x"),
     lambda p: p.flush(), lambda p: p.send_break(0), lambda p: p.readlines()],
)
def test_a_closed_port_resolves_at_once_with_port_not_open(closed, call):
    f = call(closed)
    assert f.done() and error_name(f) == "PortNotOpenError"
    assert str(f.exception()) == "Attempting to use a port that is not open"


@pytest.mark.parametrize("duration", [-0.5, -1, math.nan])
def test_a_rejected_break_duration_comes_before_the_port(port, closed, duration):
    for p in (port, closed):
        f = p.send_break(duration)
        assert f.done()
        assert type(f.exception()) is ValueError
        assert str(f.exception()) == "duration must be a non-negative number"
    with pytest.raises(ValueError, match="^duration must be a non-negative number$"):
        closed.blocking().send_break(duration)


@pytest.mark.parametrize("duration", [1e300, math.inf])
def test_an_endless_break_is_held_until_cancelled(port, duration):
    f = port.send_break(duration)
    assert not f.done() and port.break_condition
    assert f.cancel()


def test_two_reads_run_one_after_the_other_and_a_write_runs_beside_them(testing):
    port = testing.loop_port()
    first, second = port.read(2), port.read(2)
    assert not first.done() and not second.done()
    # The write is not held up by the pending reads.
    assert port.write(b"abcd").result() == 4
    assert first.wait(10) == b"ab"
    assert second.wait(10) == b"cd"
    port.close()


def test_closing_ends_the_running_read_and_the_one_queued_behind_it(testing):
    port = testing.loop_port()
    first, second = port.read(1), port.read(1)
    threading.Timer(0.05, port.close).start()
    for f in (first, second):
        with pytest.raises(OSError) as info:
            f.wait(10)
        assert type(info.value).__name__ == "PortNotOpenError"
