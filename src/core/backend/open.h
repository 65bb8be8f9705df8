// Opening a port by name: a loopback URL gives an in-memory port, anything
// else is a device path.
#pragma once

#include <memory>
#include <string_view>

#include "core/backend/backend.h"

namespace tambrelon::backend {

// Whether the name asks for the loopback port: its first 7 bytes are
// "loop://" in any letter case; what follows is ignored.
bool is_loopback_name(std::string_view name) noexcept;

Result<std::unique_ptr<Backend>> open(std::string_view name, const Settings& settings, bool rts, bool dtr);

}  // namespace tambrelon::backend
