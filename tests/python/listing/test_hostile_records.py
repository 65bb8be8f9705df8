"""Arbitrary values thrown at ListPortInfo: its constructor, every field, its
methods, indexing and comparisons with anything on the right, and comports.
Each call stores exactly what it accepts or fails soundly and stores nothing;
afterwards the record still gives its fields, hashes and compares."""

import operator
import sys
import threading

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from hostile import (  # noqa: E402
    as_bool, as_int, as_text, attempt, bind, boom, check_against, expected, hostile, hostile_settings)
from tambrelon.tools.list_ports import ListPortInfo, comports  # noqa: E402

TEXTS = ["device", "name", "description", "hwid"]
NUMBERS = ["vid", "pid"]
OPTIONAL_TEXTS = ["serial_number", "location", "manufacturer", "product", "interface"]
FIELDS = TEXTS + NUMBERS + OPTIONAL_TEXTS

BORROW_ERRORS = ("Already borrowed", "Already mutably borrowed")


def sound(call, also=()):
    """attempt(), where a refused borrow is also sound: Python code run
    during a comparison may write a record that is being read."""
    result, error = attempt(call, (RuntimeError,) + also)
    if type(error) is RuntimeError:
        assert str(error) in BORROW_ERRORS, error
    return result, error


class Text(str):
    """A str subclass whose own methods all raise: only its characters count."""
    __eq__ = __hash__ = __str__ = __len__ = __iter__ = __index__ = boom


class Plain(ListPortInfo):
    pass


class Loud(ListPortInfo):
    """Every comparison and the hash of its own raise."""
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = __hash__ = boom


class Meddling(ListPortInfo):
    """Writes records while the interpreter compares it: its own fields, and
    the other side's (with the value it already has)."""
    def _meddle(self, other):
        self.hwid = self.hwid + "!"
        if isinstance(other, ListPortInfo):
            other.product = other.product

    def __eq__(self, other):
        self._meddle(other)
        return super().__eq__(other)

    def __gt__(self, other):
        self._meddle(other)
        return super().__gt__(other)

    __hash__ = ListPortInfo.__hash__


class Pretender:
    """Claims the class without its layout: nothing may read it as a record."""
    __class__ = property(lambda self: ListPortInfo)
    device = "COM1"


paths = st.one_of(
    st.text(max_size=16),
    st.text(alphabet="0123456789", min_size=30, max_size=60),  # beyond 128 bits
    st.text(alphabet="/.a0é\0", max_size=12),
    st.sampled_from(["", "/", ".", "..", "/dev/..", "loop://", "COM9", "COM10", "\0", "\ud800", "x\udfff"]),
    st.builds(Text, st.text(max_size=8)),
)
numbers = st.one_of(st.integers(-3, 0x10003),
                    st.sampled_from([0, 0xFFFF, 0x10000, -1, 2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64]))
values = st.one_of(hostile, paths, numbers)


def encodable(text):
    try:
        str.encode(text)
        return True
    except UnicodeEncodeError:
        return False


records = st.builds(ListPortInfo, paths.filter(encodable))
subclassed = st.builds(lambda cls, device: cls(device), st.sampled_from([Plain, Loud, Meddling]),
                       st.sampled_from(["COM1", "COM10", "/dev/ttyS0", ""]))
others = st.one_of(hostile, records, subclassed, st.builds(Pretender), st.sampled_from([ListPortInfo, Plain]))


# --- what each field stores ------------------------------------------------


def stored(field, value):
    """What setting field to value must store; raises what the setter must."""
    if value is None and field not in TEXTS:
        return None
    if field in NUMBERS:
        return as_int(value, 0, 0xFFFF)
    return as_text(value)


def fresh(device):
    model = dict.fromkeys(FIELDS)
    model.update(device=device, description="n/a", hwid="n/a")
    return model


def assert_record(r, model):
    """r holds the model's fields and still reads, hashes and compares."""
    for field in FIELDS:
        got = getattr(r, field)
        assert type(got) is type(model[field]) and got == model[field], (field, got, model[field])
    device, description, hwid = model["device"], model["description"], model["hwid"]
    assert str(r) == f"{device} - {description}"
    assert list(r) == [device, description, hwid] == [r[0], r[1], r[2]]
    for index in (-1, 3):
        with pytest.raises(IndexError, match="^list index out of range$"):
            r[index]
    twin = ListPortInfo(device)
    assert hash(r) == hash(twin)
    assert r == twin and twin == r and not r != twin
    assert not r < twin and not twin < r and not r < r
    assert r.usb_info().startswith("USB VID:PID=")
    assert isinstance(r.usb_description(), str)
    # Every borrow was given back: the writer can still take it.
    r.hwid = hwid


# --- the constructor, comports and the methods' arguments ----------------


def made_as(cls):
    def check(r, want):
        assert type(r) is cls
        record_made(r, want)
    return check


def record_made(r, want):
    device, _ = want
    model = fresh(device)
    model["name"] = r.name
    # The name is a component of the path, or the path itself.
    assert r.name == device or r.name in device.split("/")
    assert_record(r, model)


def constructed(arguments):
    return as_text(arguments["device"]), as_bool(arguments.get("skip_link_detection", False))


def ports_listed(ports, _):
    assert ports == comports()


def text_given(text, _):
    assert type(text) is str


def nothing_returned(result, _):
    assert result is None


# What each callable does with the arguments it binds: the model's
# conversions, and the check of what a successful call returned.
CALLABLES = {
    "ListPortInfo": (lambda: ListPortInfo, constructed, made_as(ListPortInfo)),
    "subclass": (lambda: Plain, constructed, made_as(Plain)),
    "comports": (lambda: comports, lambda a: as_bool(a.get("include_links", False)), ports_listed),
    "usb_info": (lambda: ListPortInfo("COM1").usb_info, lambda a: None, text_given),
    "usb_description": (lambda: Plain("COM1").usb_description, lambda a: None, text_given),
    "apply_usb_info": (lambda: ListPortInfo("COM1").apply_usb_info, lambda a: None, nothing_returned),
}
names = st.one_of(st.sampled_from(["device", "skip_link_detection", "include_links", "self", "index"]),
                  st.text(st.characters(codec=None, exclude_categories=()), max_size=8))


@hostile_settings
@given(name=st.sampled_from(sorted(CALLABLES)), args=st.lists(values, max_size=3),
       kwargs=st.dictionaries(names, values, max_size=3))
def test_any_arguments(name, args, kwargs):
    # The binding is the one Python itself makes from the text signature;
    # then each argument is converted as its parameter says.
    target, convert, check = CALLABLES[name]
    call = target()
    accepted, want, result = check_against(expected(lambda: convert(bind(call, args, kwargs))),
                                           sound(lambda: call(*args, **kwargs)))
    if accepted:
        check(result, want)


@hostile_settings
@given(cls=others, device=values)
def test_new_with_any_class(cls, device):
    # Only ListPortInfo and its subclasses may be made by its constructor.
    r, _ = sound(lambda: ListPortInfo.__new__(cls, device))
    if r is not None:
        assert isinstance(cls, type) and issubclass(cls, ListPortInfo) and type(r) is cls
        assert r.device == as_text(device)


@hostile_settings
@pytest.mark.parametrize("fields", [TEXTS, NUMBERS, OPTIONAL_TEXTS], ids=["texts", "numbers", "optional"])
@given(data=st.data(), cls=st.sampled_from([ListPortInfo, Plain]))
def test_setters(fields, data, cls):
    r = cls("/dev/ttyUSB0")
    model = fresh("/dev/ttyUSB0")
    model["name"] = r.name
    field = data.draw(st.sampled_from(fields))
    set_field(r, model, field, data.draw(numbers if fields is NUMBERS and data.draw(st.booleans()) else values))
    assert_record(r, model)


# --- a record's life: fields set, methods called, indexed, compared --------


def set_field(r, model, field, value):
    accepted, want, _ = check_against(expected(lambda: stored(field, value)), sound(lambda: setattr(r, field, value)))
    if accepted:
        model[field] = want


def call_method(r, model, method, args):
    if args:
        # None of them takes an argument.
        check_against((None, TypeError), sound(lambda: getattr(r, method)(*args)))
        return
    if method == "apply_usb_info":
        description, hwid = r.usb_description(), r.usb_info()
        assert r.apply_usb_info() is None
        model.update(description=description, hwid=hwid)
    else:
        assert getattr(r, method)() == getattr(r, method)()


def index(r, model, key):
    def model_item():
        i = as_int(key, -(2**63), 2**63 - 1)
        if i not in (0, 1, 2):
            raise IndexError
        return model[["device", "description", "hwid"][i]]

    accepted, want, got = check_against(expected(model_item), sound(lambda: r[key], (IndexError,)))
    if accepted:
        assert got == want


def compare(r, model, op, other):
    result, error = sound(lambda: op(r, other))
    if isinstance(other, (Loud, Meddling)):
        return  # their own methods decide
    is_record = isinstance(other, ListPortInfo) and type(other) is not Pretender
    if op in (operator.eq, operator.ne):
        assert error is None
        same = is_record and other.device == r.device
        assert result is (same if op is operator.eq else not same)
    elif op is operator.lt:
        if is_record:
            assert error is None and type(result) is bool
            assert not (result and other < r)
        else:
            assert type(error) is TypeError
            assert str(error) == f"unorderable types: ListPortInfo() and {type(other).__name__}()"
    elif op is operator.gt and is_record:
        assert error is None and result is (other < r)  # the other's <, reflected
    else:
        # Nobody orders a record that way: the interpreter's TypeError.
        assert type(error) is TypeError


steps = st.one_of(
    st.tuples(st.just(set_field), st.sampled_from(FIELDS), values),
    st.tuples(st.just(call_method), st.sampled_from(["usb_description", "usb_info", "apply_usb_info"]),
              st.one_of(st.just(()), st.lists(hostile, min_size=1, max_size=2).map(tuple))),
    st.tuples(st.just(index), values),
    st.tuples(st.just(compare), st.sampled_from([operator.lt, operator.le, operator.eq, operator.ne,
                                                 operator.gt, operator.ge]), others),
)


@hostile_settings
@given(cls=st.sampled_from([ListPortInfo, Plain]), device=st.sampled_from(["/dev/ttyUSB0", "COM3", ""]),
       actions=st.lists(steps, min_size=1, max_size=6))
def test_a_record_takes_anything(cls, device, actions):
    r = cls(device)
    model = fresh(device)
    model["name"] = r.name
    for action, *arguments in actions:
        action(r, model, *arguments)
        assert_record(r, model)


# --- records written while others read them ---------------------------------


def test_records_written_while_compared():
    # Writers and readers share records, Meddling ones among them (their
    # comparisons run Python while a borrow is held, so even with the GIL a
    # writer can meet a reader). Each read gives one of the values written
    # or a refused borrow; no flag is left taken.
    devices = ["COM1", "COM10"]
    pool = [cls(d) for cls in (ListPortInfo, Plain, Meddling) for d in devices]
    hashes = {hash(ListPortInfo(d)) for d in devices}
    failures = []
    rounds = 1500

    def refused_borrow(error):
        return type(error) is RuntimeError and str(error) in BORROW_ERRORS

    def write(first):
        for n in range(rounds):
            r = pool[(first + n) % len(pool)]
            for field, value in [("device", devices[n % 2]), ("description", "d" * (n % 5)),
                                 ("vid", n), ("product", None if n % 3 else "p")]:
                _, error = sound(lambda: setattr(r, field, value))
                assert error is None or refused_borrow(error), error
            _, error = sound(r.apply_usb_info)
            assert error is None or refused_borrow(error), error

    def read(first):
        for n in range(rounds):
            a, b = pool[(first + n) % len(pool)], pool[(first + 5 * n + 1) % len(pool)]
            for op in (operator.eq, operator.ne, operator.lt):
                result, error = sound(lambda: op(a, b))
                if error is None:
                    assert type(result) is bool
                elif type(error) is TypeError:
                    # A record whose writer holds it cannot be ordered.
                    assert op is operator.lt
                    assert str(error) == f"unorderable types: ListPortInfo() and {type(b).__name__}()"
                else:
                    assert refused_borrow(error), error
            for call, valid in [(lambda: hash(a), lambda h: h in hashes),
                                (lambda: str(a), lambda s: s.split(" - ")[0] in devices),
                                (lambda: list(a), lambda items: len(items) == 3 and items[0] in devices)]:
                result, error = sound(call)
                assert (error is None and valid(result)) or refused_borrow(error), (result, error)

    def run(job, first):
        try:
            job(first)
        except BaseException as e:  # noqa: BLE001
            failures.append(e)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=run, args=(job, i)) for i, job in enumerate([write, write, read, read])]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert failures == []
    for r in pool:
        r.device, r.description, r.hwid = "COM1", "after", "hw"
        r.vid = r.product = None
        model = fresh("COM1")
        model.update(name=r.name, description="after", hwid="hw")
        if type(r) is Meddling:
            # Its own != reads it while its __eq__ writes it: refused.
            assert {f: getattr(r, f) for f in FIELDS} == model
            assert hash(r) == hash(ListPortInfo("COM1")) and r == ListPortInfo("COM1")
        else:
            assert_record(r, model)
