/*
 * Chooses a backend from a port name: a loopback name gets an in-memory port that starts with the
 * given line levels.
 */
#include "backend/open.h"

#include "backend/loopback.h"

namespace tambrelon::backend {

bool is_loopback_name(std::string_view name) noexcept {
  static constexpr std::string_view kScheme = "loop://";
  if (name.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

Result<std::unique_ptr<Backend>> open(std::string_view name, const Settings& settings, bool rts, bool dtr) {
  if (is_loopback_name(name)) return std::unique_ptr<Backend>(std::make_unique<LoopbackPort>(rts, dtr));
  (void)settings;
  return SerialError::open_failed(name, SerialError::io("device ports are not built yet"));
}

}  // namespace tambrelon::backend
