"""What the hostile-argument tests throw, and what they accept back: values
of every awkward kind (ints of any size, NaN and infinities, texts with NUL
and surrogates, bytes-likes of every layout, objects whose own methods
raise); the check that a call either succeeds or fails soundly; and models
of the argument conversions, to hold a call's outcome against."""

import array
import inspect
import operator
import os

from hypothesis import HealthCheck, settings
from hypothesis import strategies as st

import tambrelon
from tambrelon import Serial, SerialException


class Boom(Exception):
    """Raised by the hostile objects' own methods."""


def boom(*_):
    raise Boom("from the value's own method")


class RaisingIndex:
    __index__ = boom


class RaisingFloat:
    __float__ = boom


class RaisingLen:
    __len__ = boom


class RaisingBool:
    __bool__ = boom


class RaisingEverything:
    __index__ = __float__ = __len__ = __bool__ = __str__ = __repr__ = __iter__ = __hash__ = boom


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

# The port keywords of the constructors and of serial_for_url.
KEYWORDS = ["baudrate", "bytesize", "parity", "stopbits", "timeout", "xonxoff", "rtscts", "write_timeout",
            "dsrdtr", "inter_byte_timeout", "exclusive"]


def not_a_real_path(value):
    # A stray text must never open something on this machine.
    return not (isinstance(value, str) and value not in ("loop://",) and os.path.exists(value))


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


# --- models of what a call must do with its arguments ----------------------
# Each model returns the value a call must accept the argument as, or raises
# what the call must raise; expected() and check_against() hold a call to it.


def as_text(value):
    """A str (or subclass) as its characters; a lone surrogate is refused."""
    if not isinstance(value, str):
        raise TypeError("a str")
    value.encode()
    return str.__str__(value)


def as_int(value, low, high):
    """An int or __index__, within [low, high]."""
    n = operator.index(value)
    if not low <= n <= high:
        raise OverflowError("out of range")
    return n


def as_bytes(value):
    """Bytes-likes as their bytes, item layout and strides regardless; a str
    as its UTF-8, a lone surrogate refused."""
    if isinstance(value, str):
        return value.encode()
    return memoryview(value).tobytes()


def as_bool(value):
    """True or False exactly."""
    if type(value) is not bool:
        raise TypeError("a bool")
    return value


def bind(call, args, kwargs):
    """The arguments by parameter name, bound as Python binds them to call's
    text signature; its TypeError when they do not fit."""
    return inspect.signature(call).bind(*args, **kwargs).arguments


def expected(model_call):
    """(the value, None), or (None, the exception class) the model raised."""
    try:
        return model_call(), None
    except Exception as e:  # noqa: BLE001
        return None, type(e)


def check_against(expect, got):
    """Whether the model accepted, what it gives, and what the call gave
    (an attempt()): the call fails exactly when the model does, with the
    same class."""
    (want, want_error), (result, error) = expect, got
    if want_error is None:
        assert error is None, f"refused with {error!r}"
    else:
        assert isinstance(error, want_error), f"expected {want_error.__name__}, got {error!r}"
    return want_error is None, want, result
