"""Arbitrary values thrown at the transport over loop://: write, writelines,
the buffer limits, get_extra_info, set_protocol and pause/resume sequences
between them; the connection functions with hostile arguments and keywords;
and a Deferred's send, throw and close. Each call does exactly what it
accepts or fails soundly, and afterwards the same transport still echoes
through loop:// to its protocol and closes with one connection_lost."""

import asyncio

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import assume, given  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from hostile import (  # noqa: E402
    KEYWORDS, Boom, as_bytes, as_int, as_text, attempt, bind, check_against, expect_sound, expected, hostile,
    hostile_settings, not_a_real_path)
from tambrelon import Serial, aio  # noqa: E402

pytestmark = pytest.mark.timeout(300)

MARK = b"|end|"
I64 = (-(2**63), 2**63 - 1)


class Sink(asyncio.Protocol):
    """Keeps what arrives and every connection_lost; needs no running loop."""

    def __init__(self):
        self.data = bytearray()
        self.lost = []
        self.made = 0

    def connection_made(self, transport):
        self.made += 1

    def data_received(self, data):
        self.data += data

    def connection_lost(self, exc):
        self.lost.append(exc)


class Harness:
    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.reports = []
        self.loop.set_exception_handler(lambda loop, context: self.reports.append(context))
        self.transport, self.protocol = self.loop.run_until_complete(
            aio.create_serial_connection(self.loop, Sink, "loop://"))

    def spin(self, until=lambda: False, timeout=10):
        async def wait():
            await asyncio.sleep(0)
            while not until():
                await asyncio.sleep(0.001)

        self.loop.run_until_complete(asyncio.wait_for(wait(), timeout))

    def received_after(self, call):
        """What reaches the protocol between call() and a marker written after it."""
        self.protocol.data.clear()
        outcome = call()
        t = self.transport
        t.resume_reading()
        t.set_write_buffer_limits()
        t.write(MARK)
        self.spin(lambda: self.protocol.data.endswith(MARK))
        assert self.reports == []
        assert (t.is_reading(), t.is_closing(), t.get_protocol()) == (True, False, self.protocol)
        return outcome, bytes(self.protocol.data[:-len(MARK)])


@pytest.fixture(scope="module")
def harness():
    h = Harness()
    yield h
    if not h.transport.is_closing():
        h.transport.abort()
        h.spin(lambda: h.protocol.lost)
    h.loop.close()


@hostile_settings
@given(value=hostile)
def test_write(harness, value):
    want = expected(lambda: as_bytes(value))
    got, echoed = harness.received_after(lambda: attempt(lambda: harness.transport.write(value)))
    accepted, data, _ = check_against(want, got)
    assert echoed == (data if accepted else b"")


def written_items(value):
    """What writelines must have written before it stops: the items up to the
    first one that is not bytes-like, and that item's (or the iteration's) error."""
    out = bytearray()
    try:
        for item in value:
            out += as_bytes(item)
    except Exception as e:  # noqa: BLE001
        return bytes(out), type(e)
    return bytes(out), None


@hostile_settings
@given(value=st.one_of(hostile, st.lists(hostile, max_size=4), st.tuples(hostile, hostile).map(iter)))
def test_writelines_over_any_iterable(harness, value):
    if not isinstance(value, (list, tuple, dict, str, bytes, bytearray)) and hasattr(value, "__next__"):
        items = list(value)
        value, again = iter(items), iter(items)
    else:
        again = value
    want, want_error = written_items(again)
    (_, error), echoed = harness.received_after(lambda: attempt(lambda: harness.transport.writelines(value)))
    if want_error is None:
        assert error is None, f"refused with {error!r}"
    else:
        assert isinstance(error, want_error), f"expected {want_error.__name__}, got {error!r}"
    assert echoed == want


def limits(high, low):
    """The (low, high) pair the limits become, or the error they raise."""
    h = None if high is None else as_int(high, *I64)
    l_ = None if low is None else as_int(low, *I64)
    if h is None and l_ is None:
        h, l_ = 65536, 16384
    elif l_ is None:
        l_ = -(-h // 4) if h < 0 else h // 4
    elif h is None:
        h = max(min(4 * l_, I64[1]), I64[0])
    if not (h >= l_ >= 0):
        raise ValueError(f"high ({h}) must be >= low ({l_}) must be >= 0")
    return l_, h


@hostile_settings
@given(args=st.lists(hostile, max_size=3), keywords=st.dictionaries(st.sampled_from(["high", "low", "middle"]),
                                                                   hostile, max_size=2))
def test_set_write_buffer_limits(harness, args, keywords):
    t = harness.transport
    t.set_write_buffer_limits()

    def model():
        bound = bind(t._core.set_write_buffer_limits, args, keywords)
        return limits(bound.get("high"), bound.get("low"))

    want = expected(model)

    def call():
        outcome = attempt(lambda: t.set_write_buffer_limits(*args, **keywords))
        return outcome, t.get_write_buffer_limits()

    (got, after), echoed = harness.received_after(call)
    accepted, pair, _ = check_against(want, got)
    assert after == (pair if accepted else (16384, 65536))
    if want[1] is ValueError:
        try:
            model()
        except ValueError as e:
            assert str(got[1]) == str(e)
    assert echoed == b""


@hostile_settings
@given(name=st.one_of(hostile, st.sampled_from(["serial", "peername", "serial\0"])),
       default=st.one_of(st.none(), hostile))
def test_get_extra_info(harness, name, default):
    t = harness.transport
    want = expected(lambda: as_text(name))
    got = attempt(lambda: t.get_extra_info(name, default))
    accepted, text, result = check_against(want, got)
    if accepted:
        assert result is (t.serial if text == "serial" else default)


@hostile_settings
@given(value=hostile)
def test_set_protocol_and_back(harness, value):
    t = harness.transport

    def call():
        expect_sound(lambda: t.set_protocol(value))
        swapped = t.get_protocol()
        t.set_protocol(harness.protocol)
        return swapped

    swapped, echoed = harness.received_after(call)
    assert swapped is value
    assert echoed == b""


steps = st.one_of(
    st.just(("pause",)), st.just(("resume",)), st.just(("spin",)),
    st.tuples(st.just("write"), hostile),
    st.tuples(st.just("limits"), hostile),
)


@hostile_settings
@given(sequence=st.lists(steps, max_size=8))
def test_pause_and_resume_between_hostile_writes(harness, sequence):
    t = harness.transport

    def run():
        sent = bytearray()
        paused = False
        for step in sequence:
            if step[0] == "pause":
                t.pause_reading()
                paused = True
            elif step[0] == "resume":
                t.resume_reading()
                paused = False
            elif step[0] == "spin":
                # Reads complete while paused: their bytes are held, not lost.
                harness.spin(lambda: True)
                harness.loop.run_until_complete(asyncio.sleep(0.005))
            elif step[0] == "write":
                want = expected(lambda: as_bytes(step[1]))
                accepted, data, _ = check_against(want, attempt(lambda: t.write(step[1])))
                sent += data if accepted else b""
            else:
                check_against(expected(lambda: limits(step[1], None)),
                              attempt(lambda: t.set_write_buffer_limits(step[1])))
            assert t.is_reading() is not paused
        return bytes(sent)

    sent, echoed = harness.received_after(run)
    assert echoed == sent
    # A lowered limit may have paused the writer; the marker's write job resumes it.
    assert harness.transport.get_write_buffer_size() == 0


def test_after_all_that_it_echoes_and_closes_once(harness):
    _, echoed = harness.received_after(lambda: harness.transport.write(b"still here"))
    assert echoed == b"still here"
    harness.transport.close()
    harness.spin(lambda: harness.protocol.lost)
    harness.loop.run_until_complete(asyncio.sleep(0.05))
    assert harness.protocol.lost == [None]
    assert harness.protocol.made == 1
    assert not harness.transport.serial.is_open
    assert harness.reports == []


# --- the connection functions and Deferred ----------------------------------


@pytest.fixture(scope="module")
def loop():
    loop = asyncio.new_event_loop()
    reports = []
    loop.set_exception_handler(lambda loop, context: reports.append(context))
    yield loop
    loop.close()
    assert reports == []


def step(deferred):
    """One step of a Deferred: its result, or what the step raised."""
    try:
        deferred.send(None)
    except StopIteration as done:
        return done.value
    raise AssertionError("a Deferred finishes on its first step")


def finish(loop, result):
    """Closes the connection a step made and waits for its one connection_lost."""
    transport, protocol = result
    if isinstance(protocol, Sink):
        transport.close()

        async def lost():
            while not protocol.lost:
                await asyncio.sleep(0.001)

        loop.run_until_complete(asyncio.wait_for(lost(), 10))
        assert protocol.lost == [None] and protocol.made == 1
    else:
        transport.abort()
        loop.run_until_complete(asyncio.sleep(0.01))
    assert not transport.serial.is_open


def stray_loop_or_factory(loop, given_loop, factory):
    # A stand-in loop without call_soon, or a protocol without
    # connection_made, fails on the attribute lookup.
    return (AttributeError,) if given_loop is not loop or factory is not Sink else ()


port_keywords = st.dictionaries(st.one_of(st.sampled_from(KEYWORDS), st.text(max_size=4)), hostile, max_size=3)


@hostile_settings
@given(use_loop=st.booleans(), other_loop=hostile, use_sink=st.booleans(), factory=hostile,
       url=st.one_of(st.just("loop://"), hostile), args=st.lists(hostile, max_size=2), keywords=port_keywords)
def test_create_serial_connection(loop, use_loop, other_loop, use_sink, factory, url, args, keywords):
    assume(not_a_real_path(url))
    given_loop = loop if use_loop else other_loop
    factory = Sink if use_sink else factory
    deferred = expect_sound(lambda: aio.create_serial_connection(given_loop, factory, url, *args, **keywords))
    assert deferred is not None, "the call itself takes any three arguments"
    result = expect_sound(lambda: step(deferred), stray_loop_or_factory(loop, given_loop, factory))
    if result is not None:
        finish(loop, result)


@hostile_settings
@given(use_loop=st.booleans(), other_loop=hostile, limit=st.one_of(st.none(), hostile),
       url=st.one_of(st.just("loop://"), hostile), keywords=port_keywords)
def test_open_serial_connection(loop, use_loop, other_loop, limit, url, keywords):
    assume(not_a_real_path(url))
    given_loop = loop if use_loop else other_loop
    assume(given_loop is not None)  # no running loop to fall back on here
    deferred = expect_sound(lambda: aio.open_serial_connection(loop=given_loop, limit=limit, url=url, **keywords))
    assert deferred is not None
    result = expect_sound(lambda: step(deferred), stray_loop_or_factory(loop, given_loop, Sink))
    if result is not None:
        reader, writer = result
        assert isinstance(reader, asyncio.StreamReader)
        finish(loop, (writer.transport, writer.transport.get_protocol()))


@hostile_settings
@given(serial=hostile)
def test_connection_for_serial_refuses_what_is_not_a_port(loop, serial):
    deferred = aio.connection_for_serial(loop, Sink, serial)
    _, error = attempt(lambda: step(deferred))
    assert isinstance(error, TypeError) and "SerialBase" in str(error), error


class Unmakeable(Exception):
    def __init__(self):
        raise Boom("from the exception's own constructor")


exceptions = st.one_of(
    hostile,
    st.sampled_from([ValueError, ValueError("x"), KeyError, Boom, Boom("thrown"), Unmakeable, KeyboardInterrupt,
                     GeneratorExit(), StopIteration, StopIteration(5), BaseException, Exception]),
)


def thrown(value):
    """What throw(value) raises: the instance, a class's fresh instance, or
    what that class raised when called; anything else is a TypeError."""
    if isinstance(value, type):
        try:
            value = value()
        except BaseException as e:  # noqa: BLE001
            return e
    if isinstance(value, BaseException):
        return value
    return TypeError("exceptions must derive from BaseException")


def deferred_with(loop, calls):
    def factory():
        calls.append(1)
        return Sink()

    return aio.create_serial_connection(loop, factory, "loop://")


@hostile_settings
@given(exception=exceptions, extra=st.lists(hostile, max_size=3))
def test_deferred_throw(loop, exception, extra):
    calls = []
    d = deferred_with(loop, calls)
    args = [exception, *extra]
    fits = expected(lambda: bind(d.throw, args, {}))[1] is None
    want = thrown(exception) if fits else TypeError("takes from 1 to 3 positional arguments")
    try:
        d.throw(*args)
        raise AssertionError("throw returned")
    except BaseException as e:  # noqa: BLE001
        got = e
    assert type(got) is type(want), (got, want)
    if fits and isinstance(exception, BaseException):
        assert got is exception
    if type(want) is TypeError:
        assert str(want) in str(got)
    if fits:
        # The body was dropped, unrun: a step after the throw only refuses.
        with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
            step(d)
    assert calls == []


@hostile_settings
@given(args=st.lists(hostile, max_size=2), keywords=st.dictionaries(st.text(max_size=3), hostile, max_size=1))
def test_deferred_send_and_close(loop, args, keywords):
    calls = []
    d = deferred_with(loop, calls)
    bound = expected(lambda: bind(d.send, args, keywords))
    result, error = attempt(lambda: d.send(*args, **keywords), (StopIteration,))
    # A step that finishes ends with StopIteration, as a coroutine's does.
    done = error if isinstance(error, StopIteration) else None
    accepted, _, _ = check_against(bound, (result, None if done else error))
    if accepted:
        assert done is not None and calls == [1]
        finish(loop, done.value)
    else:
        assert calls == []
        check_against(expected(lambda: bind(d.close, args, keywords)), attempt(lambda: d.close(*args, **keywords)))
        d.close()
        assert calls == []
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        step(d)
