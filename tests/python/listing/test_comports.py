import os
import threading

import pytest

from tambrelon.tools.list_ports import ListPortInfo, comports


def test_this_machine_lists_without_error():
    # sysfs is only read: no port is opened.
    ports = comports()
    assert isinstance(ports, list)
    assert all(type(p) is ListPortInfo and p.device.startswith("/dev/") for p in ports)
    assert comports(True) == ports
    assert comports(include_links=False) == ports
    assert comports() is not ports


def test_include_links_must_be_a_bool():
    for value in ["yes", 1, None]:
        with pytest.raises(TypeError) as info:
            comports(value)
        assert info.value.__notes__ == ["while processing 'include_links'"]
    with pytest.raises(TypeError, match=r"^comports\(\) got an unexpected keyword argument 'links'$"):
        comports(links=True)


def test_comports_surface():
    assert comports.__name__ == "comports"
    assert comports.__text_signature__ == "(include_links=False)"
    assert comports.__doc__ is None


def test_threads_list_at_once():
    results, errors = [], []

    def run():
        try:
            results.append(comports())
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert all(r == results[0] for r in results)


# --- one entry of the enumeration as a record ---------------------------


@pytest.mark.parametrize(
    "bus, ports, location",
    [
        ("20", [3, 2], "20-3.2"),
        ("USBROOT(0)", [1], "1-1"),
        ("USBROOT(x)", [1], "USBROOT(x)-1"),
        ("7", [1], "7-1"),
        ("7", [], "7-"),
        ("USBROOT(41)", [255, 0], "42-255.0"),
        ("USBROOT(4294967294)", [1], "4294967295-1"),
        ("USBROOT(4294967295)", [1], "4294967295-1"),   # the sum stops there
        ("USBROOT(4294967296)", [1], "USBROOT(4294967296)-1"),  # beyond 32 bits: unchanged
        ("USBROOT()", [1], "USBROOT()-1"),
        ("USBROOT(2)USBROOT(5)", [1], "6-1"),         # the last one counts
        ("bus USBROOT(9", [1], "10-1"),                 # digits right after, nothing more needed
    ],
)
def test_location_of_an_entry(testing, bus, ports, location):
    r = testing.port_info_from("/dev/ttyUSB0", "usb", vid=1, pid=2, bus=bus, ports=ports)
    assert r.location == location
    assert r.hwid == f"USB VID:PID=0001:0002 LOCATION={location}"


def test_a_usb_entry_with_everything(testing):
    r = testing.port_info_from(
        "/dev/ttyUSB0", "usb", vid=4660, pid=43981, serial_number="A1B2", manufacturer="Maker",
        product="USB Serial", bus="20", ports=[3, 2])
    assert (r.device, r.name, r.description, r.hwid) == (
        "/dev/ttyUSB0", "ttyUSB0", "USB Serial", "USB VID:PID=1234:ABCD SER=A1B2 LOCATION=20-3.2")
    assert (r.vid, r.pid, r.serial_number, r.manufacturer, r.product, r.location, r.interface) == (
        4660, 43981, "A1B2", "Maker", "USB Serial", "20-3.2", None)


def test_a_usb_entry_with_nothing_but_ids(testing):
    r = testing.port_info_from("/dev/ttyACM0", "usb", vid=0x2341, pid=0x43)
    assert (r.description, r.hwid) == ("ttyACM0", "USB VID:PID=2341:0043")
    assert (r.serial_number, r.manufacturer, r.product, r.location) == (None, None, None, None)


@pytest.mark.parametrize("kind", ["pci", "bluetooth", "unknown"])
def test_other_entries_have_no_usb_data(testing, kind):
    r = testing.port_info_from("/dev/ttyS4", kind)
    assert (r.name, r.description, r.hwid) == ("ttyS4", "n/a", "n/a")
    assert all(getattr(r, f) is None for f in
               ["vid", "pid", "serial_number", "location", "manufacturer", "product", "interface"])


# --- the Linux walk, from Python -----------------------------------------


class Tree:
    """A sysfs tree laid out as the kernel lays it out."""

    def __init__(self, root):
        self.root = root
        os.makedirs(root / "class" / "tty")

    def link(self, at, target):
        os.symlink(os.path.relpath(target, at.parent), at)

    def device(self, rel, subsystem, driver=None):
        d = self.root / "devices" / rel
        d.mkdir(parents=True)
        (self.root / "bus" / subsystem / "drivers").mkdir(parents=True, exist_ok=True)
        self.link(d / "subsystem", self.root / "bus" / subsystem)
        if driver:
            (self.root / "bus" / subsystem / "drivers" / driver).mkdir(exist_ok=True)
            self.link(d / "driver", self.root / "bus" / subsystem / "drivers" / driver)
        return d

    def usb(self, rel, vid, pid, **strings):
        d = self.device(rel, "usb", "usb")
        (d / "idVendor").write_text(vid + "\n")
        (d / "idProduct").write_text(pid + "\n")
        for name, text in strings.items():
            (d / name).write_bytes(text + b"\n")
        return d.relative_to(self.root / "devices")

    def tty(self, name, parent=None):
        d = (self.root / "devices" / parent / "tty" / name) if parent else (
            self.root / "devices" / "virtual" / "tty" / name)
        d.mkdir(parents=True)
        if parent:
            self.link(d / "device", self.root / "devices" / parent)
        self.link(self.root / "class" / "tty" / name, d)


def test_walked_ports_become_records(testing, tmp_path):
    t = Tree(tmp_path)
    t.device("pci0000:00/0000:00:14.0", "pci", "xhci_hcd")
    adapter = t.usb("pci0000:00/0000:00:14.0/usb1/1-3/1-3.2", "1a86", "7523",
                    serial=b"A1B2", manufacturer=b"Qin\xffHeng", product=b"USB Serial")
    t.device(adapter / "1-3.2:1.0", "usb", "ch341")
    t.device(adapter / "1-3.2:1.0/ttyUSB0", "usb-serial", "ch341-uart")
    t.tty("ttyUSB0", adapter / "1-3.2:1.0/ttyUSB0")
    bare = t.usb("pci0000:00/0000:00:14.0/usb1/1-4", "2341", "0043")
    t.device(bare / "1-4:1.0", "usb", "cdc_acm")
    t.tty("ttyACM0", bare / "1-4:1.0")
    t.device("pci0000:00/0000:00:16.3", "pci", "serial")
    t.tty("ttyS4", "pci0000:00/0000:00:16.3")
    t.tty("ttyS\udcff", "pci0000:00/0000:00:16.3")  # its name holds the byte 0xFF: not UTF-8
    t.tty("tty1")

    ports = testing.list_ports_in(str(tmp_path))
    assert [list(p) for p in ports] == [
        ["/dev/ttyACM0", "ttyACM0", "USB VID:PID=2341:0043 LOCATION=1-4"],
        ["/dev/ttyS4", "n/a", "n/a"],
        ["/dev/ttyUSB0", "USB Serial", "USB VID:PID=1A86:7523 SER=A1B2 LOCATION=1-3.2"],
    ]
    usb = ports[2]
    assert (usb.vid, usb.pid, usb.manufacturer, usb.location) == (0x1A86, 0x7523, "Qin\ufffdHeng", "1-3.2")
    assert testing.list_ports_in(str(tmp_path)) == ports


def test_garbled_ids_are_none_and_the_rest_is_the_adapters(testing, tmp_path):
    t = Tree(tmp_path)
    t.device("pci0000:00/0000:00:14.0", "pci", "xhci_hcd")
    root_hub = t.usb("pci0000:00/0000:00:14.0/usb1", "1d6b", "0002", product=b"xHCI Host Controller")
    adapter = t.usb(root_hub / "1-1", "zzzz", "6001", serial=b"FT1", product=b"FT232R")
    (tmp_path / "devices" / adapter / "idProduct").unlink()
    t.device(adapter / "1-1:1.0", "usb", "ftdi_sio")
    t.tty("ttyUSB0", adapter / "1-1:1.0")

    [port] = testing.list_ports_in(str(tmp_path))
    assert (port.vid, port.pid, port.serial_number, port.product, port.location) == (
        None, None, "FT1", "FT232R", "1-1")
    assert (port.description, port.hwid) == ("FT232R", "USB VID:PID=0000:0000 SER=FT1 LOCATION=1-1")


@pytest.mark.parametrize(
    "unreadable",
    [os.mkdir, lambda path: os.symlink("/proc/self/mem", path)],  # reading fails: EISDIR, EIO
    ids=["directory", "io-error"],
)
def test_an_attribute_that_cannot_be_read_is_absent(testing, tmp_path, unreadable):
    t = Tree(tmp_path)
    t.device("pci0000:00/0000:00:14.0", "pci", "xhci_hcd")
    adapter = t.usb("pci0000:00/0000:00:14.0/usb1/1-1", "0403", "6001", serial=b"FT1", product=b"FT232R")
    t.device(adapter / "1-1:1.0", "usb", "ftdi_sio")
    t.tty("ttyUSB0", adapter / "1-1:1.0")
    t.device("platform/serial8250", "platform", "serial8250")
    t.tty("ttyS0", "platform/serial8250")
    for attribute in [tmp_path / "devices" / adapter / "idVendor", tmp_path / "devices" / adapter / "serial",
                      tmp_path / "class" / "tty" / "ttyS0" / "type"]:
        attribute.unlink(missing_ok=True)
        unreadable(attribute)

    ports = testing.list_ports_in(str(tmp_path))
    assert [list(p) for p in ports] == [
        ["/dev/ttyS0", "n/a", "n/a"],
        ["/dev/ttyUSB0", "FT232R", "USB VID:PID=0000:6001 LOCATION=1-1"],
    ]
    assert (ports[1].vid, ports[1].pid, ports[1].serial_number) == (None, 0x6001, None)


def test_a_tree_that_cannot_be_listed_raises_its_text_alone(testing, tmp_path):
    (tmp_path / "class").mkdir()
    (tmp_path / "class" / "tty").write_text("")
    # The development extension raises a SerialException class of its own.
    with pytest.raises(OSError) as info:
        testing.list_ports_in(str(tmp_path))
    assert type(info.value).__name__ == "SerialException"
    text = f"cannot list {tmp_path}/class/tty: Not a directory"
    assert info.value.args == (text,)
    assert info.value.errno is None
    assert str(info.value) == text
