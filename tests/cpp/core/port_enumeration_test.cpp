// The sysfs walk over trees laid out as the kernel lays them out: class
// entries linking into the device hierarchy, `device` links, `subsystem`
// and `driver` links, attribute files.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/backend/port_enumeration_linux.h"
#include "core/errors.h"

namespace tambrelon::backend::access {

// Readable failures.
void PrintTo(const EnumeratedPort& port, std::ostream* os) {
  *os << port.path << " ";
  if (auto* usb = std::get_if<UsbPortData>(&port.kind)) {
    *os << "USB";
    for (const auto& id : {usb->vid, usb->pid}) {
      if (id)
        *os << " " << std::hex << *id << std::dec;
      else
        *os << " none";
    }
    for (const auto& text : {usb->serial_number, usb->manufacturer, usb->product})
      *os << " " << (text ? "'" + *text + "'" : "none");
    if (usb->location) {
      *os << " " << usb->location->bus << "-";
      for (auto p : usb->location->ports) *os << int(p) << ".";
    }
  } else {
    *os << (std::holds_alternative<PciPort>(port.kind)         ? "PCI"
            : std::holds_alternative<BluetoothPort>(port.kind) ? "Bluetooth"
                                                               : "unknown");
  }
}

namespace {

namespace fs = std::filesystem;

class FakeSysfs {
 public:
  FakeSysfs() {
    std::string pattern = (fs::temp_directory_path() / "sysfs-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::create_directories(root_ / "class" / "tty");
  }
  ~FakeSysfs() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  const fs::path& root() const { return root_; }

  void file(const fs::path& rel, const std::string& text) const {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }

  // A device directory at `rel` under devices/, in `subsystem`, bound to
  // `driver` when one is named; gives `rel` back.
  fs::path device(const fs::path& rel, const std::string& subsystem, const std::string& driver = "") const {
    fs::path dir = root_ / "devices" / rel;
    fs::create_directories(dir);
    link(dir / "subsystem", root_ / "bus" / subsystem);
    if (!driver.empty()) {
      fs::create_directories(root_ / "bus" / subsystem / "drivers" / driver);
      link(dir / "driver", root_ / "bus" / subsystem / "drivers" / driver);
    }
    return rel;
  }

  // A USB device with its ids and whichever strings are given.
  fs::path usb_device(const fs::path& rel, const std::string& vid, const std::string& pid,
                      std::optional<std::string> serial = {}, std::optional<std::string> manufacturer = {},
                      std::optional<std::string> product = {}) const {
    fs::path dir = "devices" / device(rel, "usb", "usb");
    file(dir / "idVendor", vid + "\n");
    file(dir / "idProduct", pid + "\n");
    if (serial) file(dir / "serial", *serial + "\n");
    if (manufacturer) file(dir / "manufacturer", *manufacturer + "\n");
    if (product) file(dir / "product", *product + "\n");
    return rel;
  }

  // A tty below `parent` (under devices/, or none for a virtual one),
  // listed in class/tty; `type` is the serial core's port type attribute.
  void tty(const std::string& name, std::optional<fs::path> parent,
           std::optional<std::string> type = {}) const {
    fs::path dir = root_ / "devices" / (parent ? *parent / "tty" : fs::path("virtual") / "tty") / name;
    fs::create_directories(dir);
    file(fs::relative(dir, root_) / "dev", "4:64\n");
    if (parent) link(dir / "device", root_ / "devices" / *parent);
    if (type) file(fs::relative(dir, root_) / "type", *type + "\n");
    link(root_ / "class" / "tty" / name, dir);
  }

  // How an attribute file can open and then fail to read.
  enum class Unreadable {
    Directory,  // EISDIR
    // The reader's own memory file, whose read at offset 0 fails with EIO
    // as an attribute of an unplugged adapter does.
    Io,
  };

  // Puts an attribute that cannot be read in place of the file at `rel`.
  void unreadable(const fs::path& rel, Unreadable how) const {
    fs::remove(root_ / rel);
    if (how == Unreadable::Directory)
      fs::create_directory(root_ / rel);
    else
      fs::create_symlink("/proc/self/mem", root_ / rel);
  }

 private:
  // Relative, as sysfs makes them, so that nothing depends on where the
  // tree lives.
  static void link(const fs::path& at, const fs::path& target) {
    fs::create_directory_symlink(fs::relative(target, at.parent_path()), at);
  }

  fs::path root_;
};

// The tree of one machine: two USB adapters, a PCI UART and a platform UART
// (both behind serial-base port devices), a bound rfcomm port, and what must
// not be listed: a legacy placeholder UART, a USB port whose driver is gone,
// a UART whose name is not UTF-8, a pty and a virtual console.
void populate(const FakeSysfs& t) {
  fs::path xhci = t.device("pci0000:00/0000:00:14.0", "pci", "xhci_hcd");
  fs::path root_hub = t.usb_device(xhci / "usb1", "1d6b", "0002", {}, "Linux Foundation", "xHCI Host Controller");
  fs::path hub = t.usb_device(root_hub / "1-3", "05e3", "0610", {}, {}, "USB2.1 Hub");
  // Full strings, and a manufacturer that is not valid UTF-8.
  fs::path adapter = t.usb_device(hub / "1-3.2", "1a86", "7523", "A1B2", "Qin\xffHeng", "USB Serial");
  fs::path interface = t.device(adapter / "1-3.2:1.0", "usb", "ch341");
  t.tty("ttyUSB0", t.device(interface / "ttyUSB0", "usb-serial", "ch341-uart"));
  // No strings at all; a CDC ACM tty sits right below its interface.
  fs::path bare = t.usb_device(root_hub / "1-4", "2341", "0043");
  t.tty("ttyACM0", t.device(bare / "1-4:1.0", "usb", "cdc_acm"));
  // A bus-powered port whose driver has been unbound.
  fs::path unbound = t.usb_device(root_hub / "1-5", "0403", "6001", "FT1");
  t.tty("ttyUSB1", t.device(unbound / "1-5:1.0", "usb"));

  fs::path pci_uart = t.device("pci0000:00/0000:00:16.3", "pci", "serial");
  fs::path pci_ctrl = t.device(pci_uart / "0000:00:16.3:0", "serial-base", "ctrl");
  t.tty("ttyS4", t.device(pci_ctrl / "0000:00:16.3:0.0", "serial-base", "port"), "4");

  fs::path platform = t.device("platform/serial8250", "platform", "serial8250");
  fs::path ctrl = t.device(platform / "serial8250:0", "serial-base", "ctrl");
  t.tty("ttyS0", t.device(ctrl / "serial8250:0.0", "serial-base", "port"), "4");
  t.tty("ttyS1", t.device(ctrl / "serial8250:0.1", "serial-base", "port"), "0");
  t.tty("ttyS\xFF", t.device(ctrl / "serial8250:0.2", "serial-base", "port"), "4");

  fs::path dongle = t.usb_device(root_hub / "1-6", "0a12", "0001", {}, {}, "BT Dongle");
  fs::path hci = t.device(dongle / "1-6:1.0" / "bluetooth" / "hci0", "bluetooth");
  t.tty("rfcomm0", hci);

  t.tty("ptyp0", std::nullopt);
  t.tty("tty1", std::nullopt);
}

TEST(PortEnumeration, ListsTheRealPortsOfATreeInPathOrder) {
  FakeSysfs tree;
  populate(tree);
  auto ports = enumerate_sysfs(tree.root());
  ASSERT_TRUE(ports.ok()) << ports.error().description;

  std::vector<EnumeratedPort> expected = {
      {"/dev/rfcomm0", BluetoothPort{}},
      {"/dev/ttyACM0", UsbPortData{0x2341, 0x0043, {}, {}, {}, UsbLocation{"1", {4}}}},
      {"/dev/ttyS0", UnknownPort{}},
      {"/dev/ttyS4", PciPort{}},
      {"/dev/ttyUSB0", UsbPortData{0x1a86, 0x7523, "A1B2", "Qin\xEF\xBF\xBDHeng", "USB Serial",
                                   UsbLocation{"1", {3, 2}}}},
  };
  EXPECT_EQ(ports.value(), expected);
}

TEST(PortEnumeration, UsbLocationFromTheDeviceName) {
  struct Case {
    const char* name;
    std::optional<UsbLocation> location;
  } cases[] = {
      {"2-1", UsbLocation{"2", {1}}},
      {"10-1.4.2", UsbLocation{"10", {1, 4, 2}}},
      // Not a hub chain (or a port number no hub has): no location.
      {"1-", std::nullopt},
      {"1-3.", std::nullopt},
      {"x-3", std::nullopt},
      {"1-3.300", std::nullopt},
      {"adapter", std::nullopt},
  };
  for (const Case& c : cases) {
    FakeSysfs tree;
    fs::path hc = tree.device("pci0000:00/0000:00:14.0", "pci", "xhci_hcd");
    fs::path dev = tree.usb_device(hc / c.name, "0403", "6001");
    tree.tty("ttyUSB0", tree.device(dev / "if0", "usb", "ftdi_sio"));
    auto ports = enumerate_sysfs(tree.root());
    ASSERT_TRUE(ports.ok()) << c.name;
    ASSERT_EQ(ports.value().size(), 1u) << c.name;
    EXPECT_EQ(std::get<UsbPortData>(ports.value()[0].kind).location, c.location) << c.name;
  }
}

// The directory holding `idVendor` is the USB device whatever its ids hold:
// ids that are not the kernel's hex are absent, and the rest is its own,
// never that of a hub above it.
TEST(PortEnumeration, GarbledIdsAreAbsent) {
  struct Case {
    std::optional<std::string> vid, pid;  // the file's text, or no file
    std::optional<std::uint16_t> want_vid, want_pid;
  } cases[] = {
      {"0403", "6001", 0x0403, 0x6001},
      {"", "6001", std::nullopt, 0x6001},
      {"zzzz", "6001", std::nullopt, 0x6001},
      {"12345", "6001", std::nullopt, 0x6001},
      {"0x0403", "6001", std::nullopt, 0x6001},
      {"0403", std::nullopt, 0x0403, std::nullopt},
      {"0403", "60 1", 0x0403, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeSysfs tree;
    fs::path hc = tree.device("pci0000:00/0000:00:14.0", "pci", "xhci_hcd");
    fs::path root_hub = tree.usb_device(hc / "usb1", "1d6b", "0002", {}, "Linux Foundation", "xHCI Host Controller");
    fs::path hub = tree.usb_device(root_hub / "1-1", "05e3", "0610", {}, {}, "USB2.1 Hub");
    fs::path dev = tree.usb_device(hub / "1-1.2", c.vid.value_or(""), c.pid.value_or(""), "FT1", "FTDI", "FT232R");
    for (auto [text, file] : {std::pair{c.vid, "idVendor"}, std::pair{c.pid, "idProduct"}})
      if (!text) fs::remove(tree.root() / "devices" / dev / file);
    tree.tty("ttyUSB0", tree.device(dev / "1-1.2:1.0", "usb", "ftdi_sio"));

    auto ports = enumerate_sysfs(tree.root());
    ASSERT_TRUE(ports.ok());
    EXPECT_EQ(ports.value(), (std::vector<EnumeratedPort>{
                                 {"/dev/ttyUSB0", UsbPortData{c.want_vid, c.want_pid, "FT1", "FTDI", "FT232R",
                                                              UsbLocation{"1", {1, 2}}}}}))
        << c.vid.value_or("(none)") << " " << c.pid.value_or("(none)");
  }
}

TEST(PortEnumeration, AnAttributeThatCannotBeReadIsAbsent) {
  const UsbLocation location{"1", {1}};
  struct Case {
    std::string file;  // below the USB device, or the UART's class entry
    UsbPortData usb;
  } cases[] = {
      {"idVendor", {std::nullopt, 0x6001, "FT1", "FTDI", "FT232R", location}},
      {"idProduct", {0x0403, std::nullopt, "FT1", "FTDI", "FT232R", location}},
      {"serial", {0x0403, 0x6001, std::nullopt, "FTDI", "FT232R", location}},
      {"manufacturer", {0x0403, 0x6001, "FT1", std::nullopt, "FT232R", location}},
      {"product", {0x0403, 0x6001, "FT1", "FTDI", std::nullopt, location}},
      // A type that cannot be read is not the placeholder's 0.
      {"class/tty/ttyS0/type", {0x0403, 0x6001, "FT1", "FTDI", "FT232R", location}},
  };
  for (const Case& c : cases) {
    for (auto how : {FakeSysfs::Unreadable::Directory, FakeSysfs::Unreadable::Io}) {
      FakeSysfs tree;
      fs::path hc = tree.device("pci0000:00/0000:00:14.0", "pci", "xhci_hcd");
      fs::path dev = tree.usb_device(hc / "1-1", "0403", "6001", "FT1", "FTDI", "FT232R");
      tree.tty("ttyUSB0", tree.device(dev / "1-1:1.0", "usb", "ftdi_sio"));
      fs::path uart = tree.device("platform/serial8250", "platform", "serial8250");
      tree.tty("ttyS0", tree.device(uart / "serial8250:0.0", "serial-base", "port"), "4");
      tree.unreadable(c.file.starts_with("class/") ? fs::path(c.file) : "devices" / dev / c.file, how);

      auto ports = enumerate_sysfs(tree.root());
      ASSERT_TRUE(ports.ok()) << c.file;
      EXPECT_EQ(ports.value(), (std::vector<EnumeratedPort>{{"/dev/ttyS0", UnknownPort{}}, {"/dev/ttyUSB0", c.usb}}))
          << c.file << (how == FakeSysfs::Unreadable::Io ? " (EIO)" : " (EISDIR)");
    }
  }
}

TEST(PortEnumeration, ATreeThatCannotBeListedFailsWithATextAndNoNumber) {
  FakeSysfs missing;  // no class/tty at all
  fs::remove_all(missing.root() / "class");
  FakeSysfs not_a_dir;  // class/tty is a file
  fs::remove_all(not_a_dir.root() / "class" / "tty");
  not_a_dir.file("class/tty", "");

  for (const FakeSysfs* tree : {&missing, &not_a_dir}) {
    auto ports = enumerate_sysfs(tree->root());
    ASSERT_FALSE(ports.ok());
    const std::string& text = ports.error().description;
    EXPECT_EQ(text.rfind("cannot list " + (tree->root() / "class" / "tty").string() + ": ", 0), 0u) << text;
    SerialError error = SerialError::from_port_error(ports.error());
    EXPECT_EQ(error.kind(), SerialError::Kind::Io);
    EXPECT_EQ(error.display(), text);
    EXPECT_EQ(error.os_errno(), std::nullopt) << text;
  }
}

TEST(PortEnumeration, ThisMachineListsWithoutError) {
  auto ports = enumerate_ports();
  ASSERT_TRUE(ports.ok()) << ports.error().description;
  for (const EnumeratedPort& port : ports.value()) EXPECT_TRUE(port.path.starts_with("/dev/")) << port.path;
  auto again = enumerate_ports();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), ports.value());
}

TEST(ValidUtf8, ReplacesWhatIsNotWellFormed) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain ASCII", "plain ASCII"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC0\xAF", r + r},                      // overlong
      {"\xED\xA0\x80", r + r + r},              // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},      // above U+10FFFF
      {"\xE2\x82", r},                          // cut short at the end
      {"\xE2\x82" "A", r + "A"},                // cut short before ASCII
  };
  for (const Case& c : cases) EXPECT_EQ(valid_utf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tambrelon::backend::access
