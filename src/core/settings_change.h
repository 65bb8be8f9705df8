// Edits of the stored Settings, and the write that carries one to the
// device.
//
// update_settings is the one transactional write: the new values are stored
// before the device hears of them, so readers of the settings never wait for
// the device, and a device that refuses them gets the whole previous record
// written back, timeouts and exclusive included. Every writer holds the
// backend mutex throughout, so that restore cannot undo another thread's
// change, and a reconfiguration excludes every poll of the device.
#pragma once

#include <optional>
#include <tuple>
#include <utility>

#include "core/port.h"
#include "core/settings.h"

namespace tambrelon {

// Whether any field that Backend::configure applies differs.
bool device_fields_differ(const Settings& a, const Settings& b);

// A validated set of edits, applied in the order of the fields below; an
// absent field is kept.
struct SettingsChange {
  enum class Dsrdtr { Keep, FollowRtscts, Set };

  std::optional<uint32_t> baudrate;
  std::optional<uint8_t> bytesize;
  std::optional<Parity> parity;
  std::optional<Stopbits> stopbits;
  std::optional<bool> xonxoff;
  Dsrdtr dsrdtr = Dsrdtr::Keep;
  bool dsrdtr_value = false;  // when Set
  std::optional<bool> rtscts;
  std::optional<std::optional<Seconds>> timeout;
  std::optional<std::optional<Seconds>> write_timeout;
  std::optional<std::optional<Seconds>> inter_byte_timeout;

  // dsrdtr is applied before rtscts, so following rtscts takes the value
  // stored before this change.
  void apply(Settings& settings) const;
};

// Runs change(Settings&) on the stored settings and reconfigures an open
// device when a device field now differs; on its refusal the previous
// settings are stored again and the device's error is returned.
template <class Change>
Result<void> update_settings(PortCore& core, Change&& change) {
  return core.with_backend_lock([&](backend::Backend* device) -> Result<void> {
    auto [before, after, rts, dtr] = core.with_state([&](port::State& state) {
      Settings before = state.settings;
      change(state.settings);
      return std::tuple(std::move(before), state.settings, state.rts, state.dtr);
    });
    if (!device || !device_fields_differ(before, after)) return {};
    Result<void> configured = device->configure(after, rts, dtr);
    if (!configured.ok()) core.with_state([&](port::State& state) { state.settings = std::move(before); });
    return configured;
  });
}

}  // namespace tambrelon
