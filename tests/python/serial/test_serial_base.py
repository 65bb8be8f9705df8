import io
import math

import pytest

import tambrelon
from tambrelon import PortNotOpenError, Serial, SerialBase, SerialException

NOT_OPEN = "Attempting to use a port that is not open"
NOT_CONFIGURED = "Port must be configured before it can be used."

DEFAULTS = {
    "baudrate": 9600, "bytesize": 8, "parity": "N", "stopbits": 1, "xonxoff": False,
    "dsrdtr": False, "rtscts": False, "timeout": None, "write_timeout": None, "inter_byte_timeout": None,
}


@pytest.fixture
def loop():
    port = Serial("loop://")
    yield port
    port.close()


def notes(info):
    return getattr(info.value, "__notes__", [])


def same(a, b):
    return type(a) is type(b) and (a == b or (isinstance(a, float) and math.isnan(a) and math.isnan(b)))


def test_serial_base_is_not_callable_but_subclassable():
    with pytest.raises(TypeError):
        SerialBase()
    assert Serial.__mro__[1] is SerialBase
    assert not hasattr(Serial(), "__dict__")
    with pytest.raises(TypeError):
        import weakref

        weakref.ref(Serial())


def test_class_attributes():
    assert len(SerialBase.BAUDRATES) == 30
    assert SerialBase.BAUDRATES[0] == 50 and SerialBase.BAUDRATES[-1] == 4000000
    assert SerialBase.BAUDRATES[0] is tambrelon.Baudrate.B50
    assert SerialBase.BYTESIZES == (5, 6, 7, 8)
    assert SerialBase.PARITIES == ("N", "E", "O", "M", "S")
    assert [type(x) for x in SerialBase.STOPBITS] == [int, float, int]
    assert SerialBase.STOPBITS == (1, 1.5, 2)


def test_new_object_is_closed_with_defaults():
    port = Serial()
    assert port.get_settings() == DEFAULTS
    assert (port.port, port.name, port.portstr, port.is_open, port.exclusive) == (None, None, None, False, None)
    assert (port.rts, port.dtr, port.break_condition) == (True, True, False)
    assert Serial.__new__(Serial).get_settings() == DEFAULTS
    assert port.close() is None


@pytest.mark.parametrize("name", ["cts", "dsr", "ri", "cd", "in_waiting", "out_waiting"])
def test_device_queries_need_an_open_port(name):
    with pytest.raises(PortNotOpenError, match=NOT_OPEN):
        getattr(Serial(), name)


@pytest.mark.parametrize("name", ["reset_input_buffer", "reset_output_buffer", "fileno"])
def test_buffer_methods_need_an_open_port(name):
    with pytest.raises(PortNotOpenError, match=NOT_OPEN):
        getattr(Serial(), name)()


def test_loopback_lines_and_counts(loop):
    assert (loop.cts, loop.dsr, loop.ri, loop.cd) == (True, True, False, True)
    loop.rts = False
    loop.dtr = False
    assert (loop.cts, loop.dsr) == (False, False)
    assert (loop.in_waiting, loop.out_waiting) == (0, 0)
    assert loop.reset_input_buffer() is None and loop.reset_output_buffer() is None


def test_fileno_of_loopback_is_unsupported(loop):
    with pytest.raises(io.UnsupportedOperation) as info:
        loop.fileno()
    assert info.value.args == ("fileno",)


def test_levels_on_a_closed_port_are_stored_and_applied_at_open():
    port = Serial()
    port.rts = False
    port.dtr = 0
    port.break_condition = 1
    assert (port.rts, port.dtr, port.break_condition) == (False, False, True)
    port.port = "loop://"
    port.open()
    assert (port.cts, port.dsr) == (False, False)
    port.close()


def test_rts_under_hardware_flow_control_only_stores(loop):
    loop.rtscts = True
    loop.rts = False
    assert loop.rts is False
    assert loop.cts is True  # the line itself was not driven
    loop.dsrdtr = True
    loop.dtr = False
    assert loop.dsr is False


def test_open_and_close():
    port = Serial()
    with pytest.raises(SerialException, match=NOT_CONFIGURED):
        port.open()
    port.port = "loop://"
    assert port.is_open is False
    port.open()
    with pytest.raises(SerialException, match="Port is already open."):
        port.open()
    port.close()
    port.close()
    assert not port.is_open


def test_repr():
    port = Serial()
    expected = (
        f"Serial<id=0x{id(port):x}, open=False>(port=None, baudrate=9600, bytesize=8, parity='N', "
        "stopbits=1, timeout=None, xonxoff=False, rtscts=False, dsrdtr=False)"
    )
    assert repr(port) == expected
    port.port = "loop://"
    port.open()
    assert repr(port).startswith(f"Serial<id=0x{id(port):x}, open=True>(port='loop://', ")
    port.close()


def test_repr_reads_subclass_properties():
    class Mine(Serial):
        @property
        def baudrate(self):
            return "fast"

    assert repr(Mine()).startswith("Mine<") and "baudrate='fast'" in repr(Mine())


OK = object()


@pytest.mark.parametrize(
    "name, value, read_back",
    [
        ("baudrate", 115200, 115200),
        ("baudrate", "19200", 19200),
        ("baudrate", 9600.7, 9600),
        ("bytesize", 7.0, 7),
        ("parity", "E", "E"),
        ("stopbits", 1, 1),
        ("stopbits", 1.5, 1.5),
        ("stopbits", 2.0, 2),
        ("timeout", 0, 0),
        ("timeout", 2.5, 2.5),
        ("timeout", True, 1),
        ("timeout", 2**63, float(2**63)),
        ("timeout", None, None),
        ("write_timeout", 3, 3),
        ("inter_byte_timeout", 0.25, 0.25),
        ("xonxoff", [1], True),
        ("rtscts", 0, False),
        ("dsrdtr", "yes", True),
        ("exclusive", 1, True),
        ("exclusive", None, None),
        ("rts", 0, False),
        ("dtr", [], False),
        ("break_condition", 1, True),
        ("port", "loop://x", "loop://x"),
        ("port", None, None),
    ],
)
def test_setters_convert(name, value, read_back):
    port = Serial()
    setattr(port, name, value)
    assert same(getattr(port, name), read_back)


@pytest.mark.parametrize(
    "name, value, error, message, noted",
    [
        ("timeout", -1, ValueError, "Not a valid timeout: -1", False),
        ("timeout", -0.5, ValueError, "Not a valid timeout: -0.5", False),
        ("timeout", float("nan"), ValueError, "Not a valid timeout: NaN", False),
        ("timeout", "1", ValueError, "Not a valid timeout: '1'", True),
        ("write_timeout", -2, ValueError, "Not a valid timeout: -2", False),
        ("parity", "n", ValueError, "Not a valid parity: 'n'", False),
        ("parity", "NE", ValueError, "Not a valid parity: 'NE'", False),
        ("parity", 5, TypeError, None, True),
        ("stopbits", 3, ValueError, "Not a valid stop bit size: 3.0", False),
        ("stopbits", "1", TypeError, None, True),
        ("baudrate", -1, ValueError, "Not a valid baudrate: -1", True),
        ("baudrate", None, ValueError, "Not a valid baudrate: None", True),
        ("bytesize", 9, ValueError, "Not a valid byte size: 9", True),
        ("port", 5, TypeError, None, True),
    ],
)
def test_setters_refuse(name, value, error, message, noted):
    port = Serial()
    before = port.get_settings()
    with pytest.raises(error) as info:
        setattr(port, name, value)
    if message is not None:
        assert str(info.value) == message
    assert notes(info) == (["while processing 'value'"] if noted else [])
    assert port.get_settings() == before


def test_properties_refuse_deletion_and_read_only_writes():
    port = Serial()
    with pytest.raises(AttributeError, match="property has no deleter"):
        del port.baudrate
    for name in ["cts", "is_open", "name", "portstr", "in_waiting"]:
        with pytest.raises(AttributeError):
            setattr(port, name, 1)


def test_dsrdtr_none_follows_rtscts():
    port = Serial()
    port.rtscts = True
    port.dsrdtr = None
    assert port.dsrdtr is True
    port = Serial()
    port.apply_settings({"rtscts": True, "dsrdtr": None})
    # dsrdtr is applied first, so it follows the rtscts from before the call.
    assert (port.dsrdtr, port.rtscts) == (False, True)


@pytest.mark.parametrize(
    "kwargs, dsrdtr",
    [({"dsrdtr": None, "rtscts": True}, True), ({"dsrdtr": None}, False), ({"rtscts": True}, False)],
)
def test_constructor_dsrdtr(kwargs, dsrdtr):
    assert Serial(**kwargs).dsrdtr is dsrdtr


def test_settings_round_trip(loop):
    loop.apply_settings({"baudrate": 57600, "parity": "O", "stopbits": 1.5, "timeout": 0.5, "bytesize": 7})
    settings = loop.get_settings()
    assert settings == {**DEFAULTS, "baudrate": 57600, "parity": "O", "stopbits": 1.5, "timeout": 0.5, "bytesize": 7}
    assert list(settings) == list(DEFAULTS)
    other = Serial()
    other.apply_settings(settings)
    assert other.get_settings() == settings
    other.apply_settings({})
    other.apply_settings({"port": "ignored", "exclusive": True})
    assert other.get_settings() == settings and other.port is None and other.exclusive is None


def test_apply_settings_checks_everything_before_storing():
    port = Serial()
    with pytest.raises(ValueError, match="Not a valid byte size: 9") as info:
        port.apply_settings({"baudrate": 115200, "bytesize": 9})
    assert notes(info) == []
    assert port.baudrate == 9600
    with pytest.raises(ValueError, match="Not a valid timeout: -1"):
        port.apply_settings({"xonxoff": True, "inter_byte_timeout": -1})
    assert port.xonxoff is False
    with pytest.raises(AttributeError):
        port.apply_settings(42)


def test_apply_settings_reads_only_the_ten_keys_through_get():
    asked = []

    class Lookup:
        def get(self, key, default):
            asked.append(key)
            return 19200 if key == "baudrate" else default

    port = Serial()
    assert port.apply_settings(Lookup()) is None
    assert port.baudrate == 19200
    assert asked == ["baudrate", "bytesize", "parity", "stopbits", "xonxoff", "dsrdtr", "rtscts",
                     "timeout", "write_timeout", "inter_byte_timeout"]
    with pytest.raises(TypeError, match=r"SerialBase.apply_settings\(\) missing 1 required positional"):
        port.apply_settings()


def test_port_setter_reopens():
    port = Serial()
    port.port = "loop://"
    assert not port.is_open
    port.open()
    port.port = "LOOP://other"
    assert port.is_open and port.port == "LOOP://other"
    with pytest.raises(SerialException, match=NOT_CONFIGURED):
        port.port = None
    assert not port.is_open and port.port is None


def test_init_opens_through_open_and_checks_first():
    opened = []

    class Mine(Serial):
        def open(self):
            opened.append(self.port)
            super().open()

    port = Mine("loop://", 115200, timeout=1)
    assert opened == ["loop://"] and port.is_open and port.timeout == 1
    assert Mine().is_open is False and opened == ["loop://"]
    with pytest.raises(ValueError, match="Not a valid stop bit size: 3.0"):
        Mine("loop://", stopbits=3)
    assert opened == ["loop://"]
    # Calling __init__ again replaces every setting and reopens.
    port.__init__("loop://", 19200)
    assert port.is_open and port.get_settings() == {**DEFAULTS, "baudrate": 19200}
    with pytest.raises(SerialException, match=NOT_CONFIGURED):
        port.__init__(None)
    assert not port.is_open


@pytest.mark.parametrize(
    "kwargs, error, message, note",
    [
        ({"port": 5}, TypeError, None, "port"),
        ({"timeout": -1}, ValueError, "Not a valid timeout: -1", None),
        ({"baudrate": -1}, ValueError, "Not a valid baudrate: -1", "baudrate"),
        ({"parity": "X"}, ValueError, "Not a valid parity: 'X'", None),
        ({"parity": 1}, TypeError, None, "parity"),
        ({"stopbits": "2"}, TypeError, None, "stopbits"),
        ({"bytesize": 4}, ValueError, "Not a valid byte size: 4", "bytesize"),
        ({"inter_byte_timeout": "x"}, ValueError, "Not a valid timeout: 'x'", "inter_byte_timeout"),
        ({"nope": 1}, TypeError, "Serial.__init__() got an unexpected keyword argument 'nope'", None),
    ],
)
def test_constructor_refuses_before_opening(kwargs, error, message, note):
    with pytest.raises(error) as info:
        Serial(**{"port": "loop://", **kwargs})
    if message is not None:
        assert str(info.value) == message
    assert notes(info) == ([f"while processing '{note}'"] if note else [])


def test_constructor_port_keyword_and_position_clash():
    with pytest.raises(TypeError, match="got multiple values for argument 'port'"):
        Serial("loop://", port="x")


def test_context_manager():
    with Serial("loop://") as port:
        assert port.is_open
    assert not port.is_open
    port = Serial()
    port.port = "loop://"
    with port as entered:
        assert entered is port and port.is_open
    with pytest.raises(RuntimeError):
        with Serial("loop://") as port:
            raise RuntimeError
    assert not port.is_open
    with Serial() as port:
        assert not port.is_open
    assert port.__exit__(1, 2, 3, 4) is None
    with pytest.raises(TypeError):
        port.__exit__(x=1)


def test_file_like_queries():
    for port in [Serial(), Serial("loop://")]:
        assert (port.readable(), port.writable(), port.seekable()) == (True, True, False)
        assert port.closed is (not port.is_open)
        with pytest.raises(AttributeError):
            port.closed = True


def test_docstrings_are_text_signatures():
    assert SerialBase.open.__text_signature__ == "($self)"
    assert SerialBase.apply_settings.__text_signature__ == "($self, d)"
    assert SerialBase.open.__doc__ is None
    assert Serial.__text_signature__ == "(*_args, **_kwargs)"
    assert SerialBase.__doc__ == "Properties and non-I/O methods shared by `tambrelon.Serial` and `tambrelon.aio.Serial`."


class TestSerialForUrl:
    def test_loop_in_any_case_opens(self):
        port = tambrelon.serial_for_url("LOOP://anything")
        assert type(port) is Serial and port.is_open and port.port == "LOOP://anything"
        port.close()

    def test_arguments_go_to_the_class(self):
        port = tambrelon.serial_for_url("loop://", 115200, timeout=1)
        assert (port.baudrate, port.timeout, port.is_open) == (115200, 1, True)
        port.close()

    @pytest.mark.parametrize("url, scheme", [("RFC2217://x", "'rfc2217'"), ("://x", "''"), ("Socket://h:1", "'socket'")])
    def test_other_schemes_are_refused(self, url, scheme):
        with pytest.raises(ValueError) as info:
            tambrelon.serial_for_url(url)
        assert str(info.value) == f"invalid URL, protocol {scheme} not known"

    def test_do_not_open(self):
        port = tambrelon.serial_for_url("loop://", do_not_open=1)
        assert port.port == "loop://" and not port.is_open
        assert tambrelon.serial_for_url(None, do_not_open=True).port is None

    def test_errors(self):
        with pytest.raises(SerialException, match=NOT_CONFIGURED):
            tambrelon.serial_for_url(None)
        with pytest.raises(TypeError, match="got multiple values for argument 'port'"):
            tambrelon.serial_for_url("loop://", port="x")
        with pytest.raises(TypeError) as info:
            tambrelon.serial_for_url(5)
        assert notes(info) == ["while processing 'value'"]
        with pytest.raises(UnicodeEncodeError):
            tambrelon.serial_for_url("\udc80://x")
