/*
 * Builds port records from plain values. make fills in the path, the name and "n/a" placeholders;
 * from_info starts from that, copies the USB fields of a USB port and lets apply_usb_info derive
 * description and hwid from them.
 */
#include "module/list_ports/record.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

namespace tambrelon::list_ports {

using backend::access::EnumeratedPort;
using backend::access::UsbLocation;
using backend::access::UsbPortData;

ListPortInfo ListPortInfo::make(std::string device) {
  ListPortInfo info;
  // Must precede the next line, which moves device away.
  info.name = name_of_path(device);
  info.device = std::move(device);
  info.description = "n/a";
  info.hwid = "n/a";
  return info;
}

ListPortInfo ListPortInfo::from_info(EnumeratedPort entry) {
  ListPortInfo info = make(std::move(entry.path));
  auto* usb = std::get_if<UsbPortData>(&entry.kind);
  if (!usb) return info;
  info.vid = usb->vid;
  info.pid = usb->pid;
  info.serial_number = std::move(usb->serial_number);
  info.manufacturer = std::move(usb->manufacturer);
  info.product = std::move(usb->product);
  if (usb->location) info.location = location_text(*usb->location);
  // Comes last because it reads the fields set above.
  info.apply_usb_info();
  return info;
}

// With product "P" and interface "I" this gives "P - I"; without a product, "None - I"; with
// neither, the name.
std::string ListPortInfo::usb_description() const {
  if (!interface) return product ? *product : name;
  return (product ? *product : std::string("None")) + " - " + *interface;
}

// An absent vid or pid prints as 0000: 0x1A2B with no pid gives "USB VID:PID=1A2B:0000".
std::string ListPortInfo::usb_info() const {
  char ids[32];
  std::snprintf(ids, sizeof ids, "USB VID:PID=%04X:%04X", unsigned(vid.value_or(0)), unsigned(pid.value_or(0)));
  std::string text = ids;
  if (serial_number) text += " SER=" + *serial_number;
  if (location) text += " LOCATION=" + *location;
  return text;
}

void ListPortInfo::apply_usb_info() {
  description = usb_description();
  hwid = usb_info();
}

std::string name_of_path(std::string_view path) {
  // The components that count: empty ones never do, "." only as the first
  // one of a relative path.
  std::vector<std::string_view> parts;
  bool relative = !path.starts_with('/');
  // "/dev/ttyS0/." yields "ttyS0", since the trailing "." is skipped, while "/dev/.." is returned
  // whole.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, end - start);
    bool leading = relative && start == 0;
    if (!part.empty() && (part != "." || leading)) parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty() || parts.back() == "." || parts.back() == "..") return std::string(path);
  return std::string(parts.back());
}

std::string location_text(const UsbLocation& location) {
  std::string ports;
  for (std::size_t i = 0; i < location.ports.size(); ++i) {
    if (i) ports += '.';
    ports += std::to_string(location.ports[i]);
  }
  std::string bus = location.bus;
  static constexpr std::string_view marker = "USBROOT(";
  // The last marker counts, and its number replaces the entire bus text: "A#USBROOT(2)" with ports
  // 1 and 4 gives "3-1.4".
  if (auto at = bus.rfind(marker); at != std::string::npos) {
    const char* first = bus.data() + at + marker.size();
    const char* last = first;
    while (last != bus.data() + bus.size() && *last >= '0' && *last <= '9') ++last;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(first, last, value);
    // Without digits, or with a number beyond 32 bits, the bus text stays as it is. The largest
    // value is kept, as adding 1 would wrap to 0.
    if (first != last && ec == std::errc() && end == last)
      bus = std::to_string(value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1);
  }
  return bus + "-" + ports;
}

}  // namespace tambrelon::list_ports
