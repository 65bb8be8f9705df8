import gc
import weakref

import pytest

from tambrelon.tools.list_ports import ListPortInfo

TEXT_FIELDS = ["device", "name", "description", "hwid"]
OPTIONAL_TEXT_FIELDS = ["serial_number", "location", "manufacturer", "product", "interface"]
FIELDS = TEXT_FIELDS + ["vid", "pid"] + OPTIONAL_TEXT_FIELDS


def record(device="/dev/ttyUSB0", **fields):
    r = ListPortInfo(device)
    for name, value in fields.items():
        setattr(r, name, value)
    return r


def test_a_new_record_knows_only_its_path():
    r = ListPortInfo("/dev/cu.usbserial-1420")
    assert (r.device, r.name, r.description, r.hwid) == (
        "/dev/cu.usbserial-1420", "cu.usbserial-1420", "n/a", "n/a")
    assert all(getattr(r, f) is None for f in ["vid", "pid"] + OPTIONAL_TEXT_FIELDS)
    assert r.usb_info() == "USB VID:PID=0000:0000"
    assert r.usb_description() == "cu.usbserial-1420"


@pytest.mark.parametrize(
    "device, name",
    [
        ("/dev/cu.usbserial-1420", "cu.usbserial-1420"),
        ("/dev/cu.x/", "cu.x"),
        ("/dev//cu.x", "cu.x"),
        ("/dev/cu.x/.", "cu.x"),
        ("/dev/./cu.x", "cu.x"),
        ("./ttyS0", "ttyS0"),
        ("COM3", "COM3"),
        ("loop://", "loop:"),
        # No ordinary last component: the path itself.
        ("/", "/"), ("", ""), (".", "."), ("..", ".."), ("/dev/..", "/dev/.."), ("./", "./"),
    ],
)
def test_name_is_the_last_component_of_the_path(device, name):
    assert ListPortInfo(device).name == name


def test_constructor_arguments():
    assert ListPortInfo(device="/dev/ttyS0", skip_link_detection=True).device == "/dev/ttyS0"
    with pytest.raises(TypeError, match=r"^ListPortInfo.__new__\(\) missing 1 required positional argument: 'device'$"):
        ListPortInfo()
    for args, kwargs, name in [((None,), {}, "device"), ((b"/dev/x",), {}, "device"),
                               (("/dev/x", 1), {}, "skip_link_detection"),
                               (("/dev/x",), {"skip_link_detection": "yes"}, "skip_link_detection")]:
        with pytest.raises(TypeError) as info:
            ListPortInfo(*args, **kwargs)
        assert info.value.__notes__ == [f"while processing '{name}'"]


def test_class_surface():
    assert ListPortInfo.__module__ == "tambrelon.tools.list_ports"
    assert ListPortInfo.__text_signature__ == "(device, skip_link_detection=False)"
    # The interpreter keeps the signature line apart from the sentence.
    assert ListPortInfo.__doc__ and "--" not in ListPortInfo.__doc__
    for method in ["usb_description", "usb_info", "apply_usb_info"]:
        assert getattr(ListPortInfo, method).__text_signature__ == "($self)"
        assert getattr(ListPortInfo, method).__doc__ is None
    for field in FIELDS:
        assert getattr(ListPortInfo, field).__doc__ is None
    r = ListPortInfo("/dev/ttyS0")
    assert repr(r).startswith("<tambrelon.tools.list_ports.ListPortInfo object at ")
    with pytest.raises(TypeError):
        len(r)
    with pytest.raises(TypeError, match=r"^ListPortInfo.usb_info\(\) takes 0 positional arguments but 1 was given$"):
        r.usb_info(1)


@pytest.mark.parametrize(
    "fields, info",
    [
        ({"vid": 6790, "pid": 29987, "serial_number": "A1", "location": "20-3.2"},
         "USB VID:PID=1A86:7523 SER=A1 LOCATION=20-3.2"),
        ({"vid": 6790, "pid": 29987, "location": "20-3.2"}, "USB VID:PID=1A86:7523 LOCATION=20-3.2"),
        ({"vid": 6790, "pid": 29987, "serial_number": "A1"}, "USB VID:PID=1A86:7523 SER=A1"),
        ({"vid": 0xABC, "pid": 0xFFFF}, "USB VID:PID=0ABC:FFFF"),
        ({"pid": 1}, "USB VID:PID=0000:0001"),
        ({"serial_number": ""}, "USB VID:PID=0000:0000 SER="),
    ],
)
def test_usb_info(fields, info):
    assert record(**fields).usb_info() == info


@pytest.mark.parametrize(
    "fields, description",
    [
        ({"product": "USB Serial"}, "USB Serial"),
        ({}, "ttyUSB0"),
        ({"product": "USB Serial", "interface": "Data"}, "USB Serial - Data"),
        ({"interface": "Data"}, "None - Data"),
    ],
)
def test_usb_description(fields, description):
    assert record(**fields).usb_description() == description


def test_description_and_hwid_change_only_when_applied():
    r = record(vid=0x1234, pid=0xABCD, product="Adapter")
    assert str(r) == "/dev/ttyUSB0 - n/a"
    assert (r.description, r.hwid) == ("n/a", "n/a")
    assert r.apply_usb_info() is None
    assert (r.description, r.hwid) == ("Adapter", "USB VID:PID=1234:ABCD")
    assert str(r) == "/dev/ttyUSB0 - Adapter"
    r.product = "Other"
    assert str(r) == "/dev/ttyUSB0 - Adapter"


def test_setters_store_what_they_accept():
    r = ListPortInfo("/dev/ttyS0")
    values = {f: f"some {f}" for f in TEXT_FIELDS + OPTIONAL_TEXT_FIELDS}
    values.update(vid=0, pid=65535)
    for field, value in values.items():
        setattr(r, field, value)
    assert {f: getattr(r, f) for f in FIELDS} == values
    for field in ["vid", "pid"] + OPTIONAL_TEXT_FIELDS:
        setattr(r, field, None)
        assert getattr(r, field) is None
    r.vid = True  # an int
    assert r.vid == 1
    r.description = "é ✓"
    assert r.description == "é ✓"


@pytest.mark.parametrize(
    "field, value, error",
    [
        *[(f, None, TypeError) for f in TEXT_FIELDS],
        *[(f, 5, TypeError) for f in TEXT_FIELDS + OPTIONAL_TEXT_FIELDS],
        ("device", b"/dev/x", TypeError),
        ("vid", 65536, OverflowError),
        ("pid", -1, OverflowError),
        # However large: the same error, not the interpreter's own.
        ("vid", 2**63, OverflowError),
        ("pid", 2**70, OverflowError),
        ("vid", -2**70, OverflowError),
        ("vid", "1", TypeError),
        ("pid", 1.0, TypeError),
    ],
)
def test_setters_refuse_and_keep_the_old_value(field, value, error):
    r = record(vid=7, pid=8, serial_number="S")
    before = getattr(r, field)
    with pytest.raises(error) as info:
        setattr(r, field, value)
    assert info.value.__notes__ == [f"while processing '{field}'"]
    if error is OverflowError:
        assert str(info.value) == "out of range integral type conversion attempted"
    assert getattr(r, field) == before


@pytest.mark.parametrize("field", FIELDS)
def test_fields_cannot_be_deleted(field):
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        delattr(ListPortInfo("/dev/x"), field)


def test_sequence_of_device_description_hwid():
    r = record(description="desc", hwid="hw")
    assert list(r) == ["/dev/ttyUSB0", "desc", "hw"]
    assert (r[0], r[1], r[2]) == ("/dev/ttyUSB0", "desc", "hw")
    device, description, hwid = r
    assert hwid == "hw"
    # The iterator is over a copy: a later change does not show in it.
    it = iter(r)
    r.description = "changed"
    assert list(it) == ["/dev/ttyUSB0", "desc", "hw"]
    for index in [-1, 3, 2**62]:
        with pytest.raises(IndexError, match="^list index out of range$"):
            r[index]
    for index, error in [("0", TypeError), (1.0, TypeError), (2**64, OverflowError)]:
        with pytest.raises(error) as info:
            r[index]
        assert info.value.__notes__ == ["while processing 'index'"]


def test_ordering_is_natural():
    devices = ["COM10", "COM9", "COM1", "abc", "1abc", "COM2a", "COM2"]
    ordered = sorted(ListPortInfo(d) for d in devices)
    assert [r.device for r in ordered] == ["1abc", "COM1", "COM2", "COM2a", "COM9", "COM10", "abc"]


@pytest.mark.parametrize(
    "a, b, less",
    [
        ("x7", "x007", False),
        ("x007", "x7", False),
        ("ttyUSB", "ttyUSB0", True),     # a prefix first
        ("ttyUSB0", "ttyUSB0", False),
        ("a9", "b1", True),
        ("9", "a", True),                # [9] against [97]
        ("é", "f", False),               # bytes, not characters
        ("a٣", "a1", False),             # other Unicode digits are not digits
        # 2**128 - 1 is the largest number; one more is compared as bytes.
        ("a" + str(2**128 - 1), "a" + str(2**128), False),
        ("a" + str(2**128), "a" + str(2**128 - 1), True),
        ("a9", "a" + str(2**128 - 1), True),
        ("a9", "a" + str(2**128), True),
        ("", "a", True),
        ("a", "", False),
    ],
)
def test_less_than(a, b, less):
    assert (ListPortInfo(a) < ListPortInfo(b)) is less


def test_comparisons_with_other_objects():
    r = ListPortInfo("COM1")
    with pytest.raises(TypeError, match=r"^unorderable types: ListPortInfo\(\) and str\(\)$"):
        r < "COM1"
    with pytest.raises(TypeError, match=r"^unorderable types: ListPortInfo\(\) and NoneType\(\)$"):
        r < None
    assert (r == "COM1") is False
    assert (r != "COM1") is True
    assert (r > ListPortInfo("COM0")) is True   # reflected to COM0 < COM1
    with pytest.raises(TypeError, match="'<=' not supported"):
        r <= ListPortInfo("COM2")
    with pytest.raises(TypeError, match="'>=' not supported"):
        r >= ListPortInfo("COM2")


def test_equality_and_hash_follow_the_device_alone():
    a, b = record("/dev/ttyS0", description="one"), record("/dev/ttyS0", description="two", vid=1)
    assert a == b and not (a != b)
    assert hash(a) == hash(b)
    assert ListPortInfo("x7") != ListPortInfo("x007")
    assert len({a, b, ListPortInfo("/dev/ttyS1")}) == 2


def test_subclasses():
    class Port(ListPortInfo):
        def __init__(self, device, extra=None):
            self.extra = extra

    p = Port("/dev/ttyS0")
    assert type(p) is Port and p.name == "ttyS0" and p.extra is None
    assert p == ListPortInfo("/dev/ttyS0") and ListPortInfo("/dev/ttyS0") == p
    assert ListPortInfo("/dev/ttyS") < p
    assert hash(p) == hash(ListPortInfo("/dev/ttyS0"))


def test_garbage_collector_sees_records():
    assert gc.is_tracked(ListPortInfo("/dev/ttyS0"))

    class Port(ListPortInfo):
        pass

    p = Port("/dev/ttyS0")
    p.me = p
    alive = weakref.ref(p)
    del p
    gc.collect()
    assert alive() is None


# --- the hash -------------------------------------------------------------

MASK = 2**64 - 1


def siphash(key0, key1, message, c, d):
    """The reference algorithm, written from its description."""
    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & MASK

    v = [key0 ^ 0x736F6D6570736575, key1 ^ 0x646F72616E646F6D,
         key0 ^ 0x6C7967656E657261, key1 ^ 0x7465646279746573]

    def sipround():
        v[0] = (v[0] + v[1]) & MASK; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & MASK; v[3] = rotl(v[3], 16); v[3] ^= v[2]
        v[0] = (v[0] + v[3]) & MASK; v[3] = rotl(v[3], 21); v[3] ^= v[0]
        v[2] = (v[2] + v[1]) & MASK; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32)

    n = len(message)
    words = [int.from_bytes(message[i:i + 8], "little") for i in range(0, n - n % 8, 8)]
    words.append(int.from_bytes(message[n - n % 8:], "little") | ((n & 0xFF) << 56))
    for m in words:
        v[3] ^= m
        for _ in range(c):
            sipround()
        v[0] ^= m
    v[2] ^= 0xFF
    for _ in range(d):
        sipround()
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def test_the_reference_gives_the_published_siphash_2_4_vectors():
    key0 = int.from_bytes(bytes(range(8)), "little")
    key1 = int.from_bytes(bytes(range(8, 16)), "little")
    assert siphash(key0, key1, b"", 2, 4) == 0x726FDB47DD0E0E31
    assert siphash(key0, key1, bytes(range(15)), 2, 4) == 0xA129CA6149BE45E5


@pytest.mark.parametrize(
    "device", ["", "a", "/dev/ttyS0", "1234567", "12345678", "/dev/cu.usbserial-1420", "é✓/dev/ü" * 5])
def test_hash_is_siphash_1_3_of_the_device_and_ff(device):
    expected = siphash(0, 0, device.encode() + b"\xff", 1, 3)
    expected -= 2**64 if expected >= 2**63 else 0
    assert hash(ListPortInfo(device)) == (-2 if expected == -1 else expected)


# --- the borrow flag ------------------------------------------------------


def test_a_writer_meeting_a_reader_or_writer_is_refused(testing):
    # The development extension has a ListPortInfo class of its own.
    r = testing.port_info_from("/dev/ttyS0", "unknown")
    readers = [lambda: r.device, lambda: str(r), lambda: list(r), lambda: r[0], lambda: hash(r),
               lambda: r < r, lambda: r.usb_info(), lambda: r.usb_description()]
    writers = [lambda: setattr(r, "product", "p"), lambda: r.apply_usb_info()]
    for read in readers:
        testing.hold_borrow(r, False, read)  # readers share
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            testing.hold_borrow(r, True, read)
    for write in writers:
        for exclusive in (False, True):
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                testing.hold_borrow(r, exclusive, write)
    # Equality asks the other side only when it can be read.
    other = type(r)("/dev/ttyS0")
    assert testing.hold_borrow(r, True, lambda: other == r) is False
    assert testing.hold_borrow(r, False, lambda: other == r) is True
    with pytest.raises(TypeError, match=r"^unorderable types: ListPortInfo\(\) and ListPortInfo\(\)$"):
        testing.hold_borrow(r, True, lambda: other < r)
    # Every borrow is given back.
    r.product = "p"
    r.apply_usb_info()
    assert r.description == "p"


def test_a_comparison_holds_its_borrow_while_python_runs():
    class Meddling(ListPortInfo):
        def __eq__(self, other):
            self.description = "changed"
            return True

    m = Meddling("/dev/ttyS0")
    # != asks the interpreter's == while it reads this record.
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        m != "x"
    assert m.description == "n/a"
