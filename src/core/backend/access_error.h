// The error value of the serial-port access layer: a kind and a text.
// Only SerialError::from_port_error turns it into a SerialError.
#pragma once

#include <string>
#include <utility>

namespace tambrelon::backend {

enum class PortAccessErrorKind {
  Io,            // an I/O category (not found, permission denied, would block, ...)
  NoDevice,      // the device is missing or cannot be had (locks among them)
  InvalidInput,  // a value the layer refuses
  Unknown,
};

struct PortAccessError {
  PortAccessErrorKind kind;
  std::string description;

  PortAccessError(PortAccessErrorKind k, std::string d) : kind(k), description(std::move(d)) {}
};

}  // namespace tambrelon::backend
