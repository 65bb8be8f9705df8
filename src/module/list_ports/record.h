// One port's description as a plain value: what ListPortInfo holds, and the
// rules that fill it from a path or from an enumerated port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/backend/port_enumeration.h"

namespace tambrelon::list_ports {

struct ListPortInfo {
  std::string device;
  std::string name;
  std::string description;
  std::string hwid;
  std::optional<std::uint16_t> vid;
  std::optional<std::uint16_t> pid;
  std::optional<std::string> serial_number;
  std::optional<std::string> location;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> interface;

  // A record for `device` with nothing known about it yet.
  static ListPortInfo make(std::string device);
  // The record of one listed port, its USB data applied.
  static ListPortInfo from_info(backend::access::EnumeratedPort entry);

  std::string usb_description() const;
  std::string usb_info() const;
  void apply_usb_info();
};

// The last ordinary component of a path; the whole path when it ends in
// none ("/", "..", "").
std::string name_of_path(std::string_view path);

// "<bus>-<port>.<port>...", with a "USBROOT(n)" bus written as n + 1.
std::string location_text(const backend::access::UsbLocation& location);

}  // namespace tambrelon::list_ports
