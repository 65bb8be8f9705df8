#include "core/backend/open.h"

#include "core/backend/loopback.h"
#include "core/backend/native.h"
#include "core/runtime.h"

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

namespace {

Result<std::unique_ptr<NativePort>> open_device(std::string_view name, const Settings& settings) {
  auto runtime = runtime::runtime();
  if (!runtime) return std::move(runtime).error();
  // The descriptor registers with the runtime's reactor, and only the open
  // needs to see it as the current one.
  rt::EnterGuard entered(runtime.value());
  auto opened = NativePort::open(runtime.value(), name, settings.baudrate, settings.exclusive == true);
  if (!opened) return SerialError::open_failed(name, std::move(opened).error());
  return opened;
}

}  // namespace

Result<std::unique_ptr<Backend>> open(std::string_view name, const Settings& settings, bool rts, bool dtr) {
  if (is_loopback_name(name)) return std::unique_ptr<Backend>(std::make_unique<LoopbackPort>(rts, dtr));
  auto device = open_device(name, settings);
  if (!device) return std::move(device).error();
  // A failed configuration drops the device here, which closes it; its
  // error is the device's own, not a failed open.
  if (auto configured = device.value()->configure(settings, rts, dtr); !configured)
    return std::move(configured).error();
  return std::unique_ptr<Backend>(std::move(device).value());
}

}  // namespace tambrelon::backend
