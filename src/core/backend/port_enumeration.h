// The serial-port access layer's enumeration: the serial ports the system
// reports, each with its device path and what it hangs below.
//
// One file per platform implements enumerate_ports() (Linux: sysfs). The
// contract every one of them keeps:
// - the list is complete or the call fails: any failure fails the whole
//   listing with a PortAccessError whose text carries no error number (it
//   neither ends in "(os error N)" nor is one of the errno texts), so the
//   Python side raises it with the text alone;
// - the order is stable, so two calls on an unchanged system agree;
// - every text is valid UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/backend/access_error.h"
#include "core/errors.h"

namespace tambrelon::backend::access {

// Where a USB device sits: its bus and the hub ports from the root outward.
struct UsbLocation {
  std::string bus;
  std::vector<std::uint8_t> ports;

  friend bool operator==(const UsbLocation&, const UsbLocation&) = default;
};

// What the device's attributes do not tell (unreadable, unparsable, or a
// name that is no hub chain) is none.
struct UsbPortData {
  std::optional<std::uint16_t> vid;
  std::optional<std::uint16_t> pid;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<UsbLocation> location;

  friend bool operator==(const UsbPortData&, const UsbPortData&) = default;
};

struct PciPort {
  friend bool operator==(const PciPort&, const PciPort&) = default;
};
struct BluetoothPort {
  friend bool operator==(const BluetoothPort&, const BluetoothPort&) = default;
};
struct UnknownPort {
  friend bool operator==(const UnknownPort&, const UnknownPort&) = default;
};

// Only USB carries data of its own.
using PortKind = std::variant<UsbPortData, PciPort, BluetoothPort, UnknownPort>;

struct EnumeratedPort {
  std::string path;
  PortKind kind;

  friend bool operator==(const EnumeratedPort&, const EnumeratedPort&) = default;
};

BasicResult<std::vector<EnumeratedPort>, PortAccessError> enumerate_ports();

}  // namespace tambrelon::backend::access
