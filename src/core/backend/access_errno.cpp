#include "core/backend/access_errno.h"

#include <string>

#include "core/errors.h"

namespace tambrelon::backend::access {

namespace {

PortAccessErrorKind kind_of(int system_errno) {
  switch (system_errno) {
    case ENODEV:
    case ENXIO:
      return PortAccessErrorKind::NoDevice;
    default:
      return PortAccessErrorKind::Io;
  }
}

}  // namespace

PortAccessError errno_error(int system_errno) {
  std::string text(errno_description(system_errno));
  // The table's catch-all text would lose the number; keep it visible.
  if (text == errno_description(0)) text += " (os error " + std::to_string(system_errno) + ")";
  return PortAccessError(kind_of(system_errno), std::move(text));
}

}  // namespace tambrelon::backend::access
