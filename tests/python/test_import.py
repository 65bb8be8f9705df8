import importlib
import sys

import pytest

import tambrelon

TOP_ALL = [
    "__version__", "PARITY_NONE", "PARITY_EVEN", "PARITY_ODD", "PARITY_MARK", "PARITY_SPACE",
    "PARITY_NAMES", "STOPBITS_ONE", "STOPBITS_ONE_POINT_FIVE", "STOPBITS_TWO", "FIVEBITS",
    "SIXBITS", "SEVENBITS", "EIGHTBITS", "XON", "XOFF", "CR", "LF", "SerialException",
    "SerialTimeoutException", "PortNotOpenError", "Baudrate", "SerialBase", "Serial", "serial_for_url",
    "aio", "tools",
]


def test_modules_list_their_names_in_order():
    assert tambrelon._tambrelon.__all__ == TOP_ALL
    assert tambrelon.__all__ == TOP_ALL
    # The attribute hook is listed under the class it hands out.
    assert tambrelon.aio.__all__ == [
        "Future", "Serial", "serial_for_url", "SerialTransport",
        "create_serial_connection", "connection_for_serial", "open_serial_connection",
    ]
    assert callable(tambrelon.aio.__getattr__)
    names = {}
    exec("from tambrelon.aio import *", names)  # every listed name resolves, the hooked one too
    assert names["SerialTransport"] is tambrelon.aio.SerialTransport


def test_submodules_are_listed_and_registered():
    assert tambrelon.tools.__all__ == ["list_ports"]
    assert tambrelon.tools.list_ports.__all__ == ["ListPortInfo", "comports"]
    for name, module in [
        ("tambrelon.aio", tambrelon.aio),
        ("tambrelon.tools", tambrelon.tools),
        ("tambrelon.tools.list_ports", tambrelon.tools.list_ports),
    ]:
        assert module.__name__ == name
        assert sys.modules[name] is module
    assert tambrelon.tools.list_ports is tambrelon.tools.list_ports
    from tambrelon.tools import list_ports

    assert list_ports is tambrelon.tools.list_ports


@pytest.mark.parametrize(
    "name, value",
    [
        ("__version__", "0.3.0"),
        ("PARITY_NONE", "N"), ("PARITY_EVEN", "E"), ("PARITY_ODD", "O"),
        ("PARITY_MARK", "M"), ("PARITY_SPACE", "S"),
        ("STOPBITS_ONE", 1), ("STOPBITS_ONE_POINT_FIVE", 1.5), ("STOPBITS_TWO", 2),
        ("FIVEBITS", 5), ("SIXBITS", 6), ("SEVENBITS", 7), ("EIGHTBITS", 8),
        ("XON", b"\x11"), ("XOFF", b"\x13"), ("CR", b"\r"), ("LF", b"\n"),
    ],
)
def test_constants_have_their_values_and_types(name, value):
    got = getattr(tambrelon, name)
    assert got == value
    assert type(got) is type(value)


def test_parity_names_keep_their_order():
    assert list(tambrelon.PARITY_NAMES.items()) == [
        ("N", "None"), ("E", "Even"), ("O", "Odd"), ("M", "Mark"), ("S", "Space"),
    ]


def test_baudrate_enum():
    import enum

    members = list(tambrelon.Baudrate)
    assert len(members) == 30
    assert (members[0].name, members[0].value) == ("B50", 50)
    assert (members[-1].name, members[-1].value) == ("B4000000", 4000000)
    assert all(m.name == f"B{m.value}" for m in members)
    assert tambrelon.Baudrate.B9600 == 9600
    assert issubclass(tambrelon.Baudrate, enum.IntEnum)
    assert tambrelon.Baudrate.__module__ == "tambrelon"


def test_exception_hierarchy():
    base = tambrelon.SerialException
    assert issubclass(base, OSError)
    for cls in (tambrelon.SerialTimeoutException, tambrelon.PortNotOpenError):
        assert cls.__bases__ == (base,)
    for cls in (base, tambrelon.SerialTimeoutException, tambrelon.PortNotOpenError):
        assert cls.__module__ == "tambrelon"
        assert cls.__doc__ is None


def test_reimport_keeps_process_wide_objects():
    old = tambrelon._tambrelon
    kept = {n: getattr(old, n) for n in
            ("SerialException", "SerialTimeoutException", "PortNotOpenError", "Baudrate")}
    saved = {k: v for k, v in sys.modules.items() if k.startswith("tambrelon")}
    try:
        for k in saved:
            del sys.modules[k]
        fresh = importlib.import_module("tambrelon._tambrelon")
        assert fresh is not old
        for name, obj in kept.items():
            assert getattr(fresh, name) is obj
        assert sys.modules["tambrelon.aio"] is fresh.aio
    finally:
        sys.modules.update(saved)


def test_module_definition():
    mod = tambrelon._tambrelon
    assert mod.__name__ == "tambrelon._tambrelon"
    assert mod.__doc__ == ""


UNLOAD = """
import ctypes, sys
path = sys.argv[1]
lib = ctypes.CDLL(path, mode=ctypes.RTLD_LOCAL)
ctypes.CDLL(None).dlclose(ctypes.c_void_p(lib._handle))
with open("/proc/self/maps") as f:
    print("mapped" if path in f.read() else "gone")
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/maps")
def test_the_compiled_module_can_be_unloaded():
    # A library that exports GNU-unique symbols is never unloaded by the
    # dynamic loader, whatever dlclose is told.
    import os
    import subprocess

    path = os.path.realpath(tambrelon._tambrelon.__file__)
    out = subprocess.run([sys.executable, "-c", UNLOAD, path], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["gone"]
