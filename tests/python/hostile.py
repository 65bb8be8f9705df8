"""What the hostile-argument tests throw, and what they accept back: values
of every awkward kind (ints of any size, NaN and infinities, texts with NUL
and surrogates, bytes-likes of every layout, objects whose own methods
raise), and the check that a call either succeeds or fails soundly."""

import array

from hypothesis import HealthCheck, settings
from hypothesis import strategies as st

import tambrelon
from tambrelon import Serial, SerialException


class Boom(Exception):
    """Raised by the hostile objects' own methods."""


def _boom(*_):
    raise Boom("from the value's own method")


class RaisingIndex:
    __index__ = _boom


class RaisingFloat:
    __float__ = _boom


class RaisingLen:
    __len__ = _boom


class RaisingBool:
    __bool__ = _boom


class RaisingEverything:
    __index__ = __float__ = __len__ = __bool__ = __str__ = __repr__ = __iter__ = __hash__ = _boom


class IndexOf:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatOf:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


def memoryview_of(data, shape):
    """A memoryview of data, plain, strided, reversed, read-only, or cast to
    another item size or to two dimensions where the length allows."""
    view = memoryview(bytearray(data))
    shapes = [view, view[::2], view[::-1], view.toreadonly()]
    if len(data) % 4 == 0:
        shapes.append(view.cast("i"))
        if data:
            shapes.append(view.cast("B", (2, len(data) // 2)))
    return shapes[shape % len(shapes)]


scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.integers(min_value=-(2**200), max_value=2**200),
    st.sampled_from([0, 1, -1, 2**31, 2**32, 2**63 - 1, 2**63, 2**64, -(2**63) - 1, 5, 6, 7, 8, 50, 9600]),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0.0, -0.0, 1.5, 1e-10, 1e300, float("nan"), float("inf"), -float("inf")]),
    st.text(st.characters(codec=None, exclude_categories=()), max_size=12),
    st.sampled_from(["", "\0", "N", "E", "O", "M", "S", "X", "loop://", "\ud800", "1", "1.5", "é"]),
)
buffers = st.one_of(
    st.binary(max_size=40),
    st.binary(max_size=40).map(bytearray),
    st.builds(memoryview_of, st.binary(max_size=40), st.integers(0, 5)),
    st.sampled_from("bBhHiIlLqQfd").flatmap(lambda code: st.just(array.array(code, [1, 2, 3]))),
)
objects = st.one_of(
    st.builds(RaisingIndex),
    st.builds(RaisingFloat),
    st.builds(RaisingLen),
    st.builds(RaisingBool),
    st.builds(RaisingEverything),
    st.builds(IndexOf, st.one_of(st.integers(), st.floats())),
    st.builds(FloatOf, st.floats()),
    st.sampled_from([object(), type, Serial, tambrelon.Baudrate.B9600, tambrelon.Baudrate.B4000000]),
)
hostile = st.recursive(
    st.one_of(scalars, buffers, objects),
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.tuples(inner),
                            st.dictionaries(scalars.filter(lambda k: k.__hash__ is not None), inner, max_size=3)),
    max_leaves=4,
)

ALLOWED = (TypeError, ValueError, OverflowError, SerialException, Boom)

hostile_settings = settings(max_examples=100, deadline=None, derandomize=True, database=None,
                            suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])


def attempt(call, also=()):
    """Runs call(): (its result, None), or (None, the exception) when what it
    raised is an argument error, one of ours with a text, or the value's own
    exception. Anything else propagates and fails the test."""
    try:
        return call(), None
    except ALLOWED + also as e:
        if isinstance(e, SerialException):
            assert str(e), f"{type(e).__name__} without a text"
        return None, e


def expect_sound(call, also=()):
    """Runs call(), as attempt() does; its result, or None when it raised."""
    return attempt(call, also)[0]
