// The enumeration on Linux: a walk over sysfs.
#include "core/backend/port_enumeration_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/backend/access_errno.h"

namespace tambrelon::backend::access {

namespace fs = std::filesystem;

namespace {

// An attribute's text without its trailing newline; none when the file is
// missing or cannot be read. Plain read(2): a file stream's buffer throws
// when a read fails after the open (EIO from an adapter unplugged
// meanwhile, EISDIR), and such an attribute is merely unreadable.
std::optional<std::string> read_attribute(const fs::path& file) {
  int fd = retry_on_eintr([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = retry_on_eintr([&] { return ::read(fd, chunk, sizeof chunk); })) > 0)
    text.append(chunk, std::size_t(n));
  if (n < 0) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::optional<std::string> read_text(const fs::path& file) {
  auto text = read_attribute(file);
  if (text) *text = valid_utf8(*text);
  return text;
}

// The name of the subsystem a device belongs to (the last component of its
// `subsystem` link), or empty.
std::string subsystem_of(const fs::path& device) {
  std::error_code ec;
  fs::path target = fs::read_symlink(device / "subsystem", ec);
  return ec ? std::string() : target.filename().string();
}

template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> read_id(const fs::path& file) {
  auto text = read_attribute(file);
  return text ? parse_number<std::uint16_t>(*text, 16) : std::nullopt;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A USB device's directory is named "<bus>-<port>[.<port>...]".
std::optional<UsbLocation> location_of(std::string_view name) {
  auto dash = name.find('-');
  if (dash == std::string_view::npos || !all_digits(name.substr(0, dash))) return std::nullopt;
  UsbLocation location{std::string(name.substr(0, dash)), {}};
  std::string_view rest = name.substr(dash + 1);
  while (true) {
    auto dot = rest.find('.');
    auto port = parse_number<std::uint8_t>(rest.substr(0, dot), 10);
    if (!port) return std::nullopt;
    location.ports.push_back(*port);
    if (dot == std::string_view::npos) return location;
    rest = rest.substr(dot + 1);
  }
}

UsbPortData usb_data(const fs::path& device) {
  return UsbPortData{read_id(device / "idVendor"),
                     read_id(device / "idProduct"),
                     read_text(device / "serial"),
                     read_text(device / "manufacturer"),
                     read_text(device / "product"),
                     location_of(device.filename().string())};
}

// Walks up from the tty's device, nearest first, never above `top`; the
// serial-base port and controller devices between a UART's tty and its
// hardware are passed like any other.
PortKind kind_of(fs::path device, const fs::path& top) {
  std::error_code ec;
  for (; device != top && device.has_relative_path(); device = device.parent_path()) {
    // Garbled ids are this device's own: going on up would give the port
    // a hub's identity.
    if (fs::exists(device / "idVendor", ec)) return usb_data(device);
    std::string subsystem = subsystem_of(device);
    if (subsystem == "pci") return PciPort{};
    if (subsystem == "bluetooth") return BluetoothPort{};
  }
  return UnknownPort{};
}

// The port of one tty class entry; none when it is not a port.
std::optional<EnumeratedPort> port_of(const fs::path& entry, const fs::path& top) {
  // A name that is not UTF-8 has no text, and one with its bytes replaced
  // would be a path that does not exist.
  std::string name = entry.filename().string();
  if (valid_utf8(name) != name) return std::nullopt;
  std::error_code ec;
  fs::path device = fs::canonical(entry / "device", ec);
  if (ec) return std::nullopt;
  // A bound rfcomm tty hangs below its Bluetooth adapter, a class device
  // that no driver is bound to.
  if (!fs::exists(device / "driver", ec) && subsystem_of(device) != "bluetooth") return std::nullopt;
  if (read_attribute(entry / "type") == "0") return std::nullopt;
  return EnumeratedPort{"/dev/" + name, kind_of(std::move(device), top)};
}

PortAccessError listing_failed(const fs::path& dir, const std::error_code& ec) {
  // The strerror text after the path: it names the cause without being one
  // of the errno texts, so no error number is read back from it.
  return PortAccessError(PortAccessErrorKind::Io, "cannot list " + dir.string() + ": " + ec.message());
}

}  // namespace

BasicResult<std::vector<EnumeratedPort>, PortAccessError> enumerate_sysfs(const fs::path& root) {
  std::error_code ec;
  fs::path top = fs::canonical(root, ec);
  if (ec) top = root;
  const fs::path classes = root / "class" / "tty";
  fs::directory_iterator it(classes, ec);
  if (ec) return listing_failed(classes, ec);
  std::vector<EnumeratedPort> ports;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return listing_failed(classes, ec);
    if (auto port = port_of(it->path(), top)) ports.push_back(*std::move(port));
  }
  if (ec) return listing_failed(classes, ec);
  std::sort(ports.begin(), ports.end(),
            [](const EnumeratedPort& a, const EnumeratedPort& b) { return a.path < b.path; });
  return ports;
}

BasicResult<std::vector<EnumeratedPort>, PortAccessError> enumerate_ports() { return enumerate_sysfs("/sys"); }

std::string valid_utf8(std::string_view text) {
  // Past the end reads as 0, which continues no sequence.
  auto byte = [&](std::size_t i) -> unsigned { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = byte(i);
    // The length of the sequence and the range its second byte must lie in;
    // the later ones are 80..BF.
    std::size_t length = 1;
    unsigned low = 0x80, high = 0xBF;
    if (lead < 0x80) {
      out.push_back(char(lead));
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    }
    // How many bytes from the lead on belong to a well-formed sequence.
    std::size_t good = 1;
    while (good < length) {
      unsigned b = byte(i + good);
      if (b < (good == 1 ? low : 0x80) || b > (good == 1 ? high : 0xBF)) break;
      ++good;
    }
    if (length > 1 && good == length) {
      out.append(text.substr(i, length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += good;
  }
  return out;
}

}  // namespace tambrelon::backend::access
