// Always-on checks for contract violations that would otherwise corrupt
// memory silently (a queued wait moved away, a finished future resumed).
// They cost one branch, so they stay in release builds too.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace tambrelon::rt::detail {

[[noreturn]] inline void contract_violated(const char* what) noexcept {
  std::fprintf(stderr, "tambrelon runtime: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) noexcept {
  if (!ok) [[unlikely]]
    contract_violated(what);
}

}  // namespace tambrelon::rt::detail
