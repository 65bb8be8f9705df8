// Every thread the runtime makes (workers, helpers standing in for a blocked
// worker, blocking-pool threads) bears the same name, so that a user can tell
// them apart from their own in a debugger or in /proc.
#pragma once

namespace tambrelon::rt::detail {

inline constexpr char kThreadName[] = "tambrelon";

void name_this_thread() noexcept;

}  // namespace tambrelon::rt::detail
