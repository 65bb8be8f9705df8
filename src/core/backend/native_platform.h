// The two configuration steps that go to the terminal driver directly
// rather than through the access layer.
#pragma once

#include <optional>

#include "core/errors.h"
#include "core/settings.h"

namespace tambrelon::backend::native::platform {

// Clears INPCK and ISTRIP, sets or clears software flow control as
// `xonxoff` asks (IXANY is left alone when it is on, cleared when off), and
// writes the record back with a nominal 9600 baud: the caller sets the real
// rate right after.
Result<void> apply(int fd, const Settings& settings);

// Writes the lines that are given: both in one TIOCMSET, a single one
// through the access layer. A driver that has no modem lines (ENOTTY,
// EINVAL) counts as success here, and only here.
Result<void> set_lines(int fd, std::optional<bool> rts, std::optional<bool> dtr);

}  // namespace tambrelon::backend::native::platform
