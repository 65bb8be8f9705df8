// The in-memory port: what is written is what the next read takes.
//
// One queue of at most kCapacity bytes serves both directions, so the input
// and output counts are the same number and clearing either side empties it.
// A full queue parks the writer and an empty one parks the reader; each
// stores the waker of its latest poll, and the other direction (or a clear)
// wakes it. Wakers are taken out under the mutex and woken after it is
// released, so a woken task that polls at once does not meet a held lock.
// The modem lines are looped: CTS shows RTS, DSR shows DTR; RI is never set
// and CD always is. Every setting is accepted and nothing fails.
#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include "core/backend/backend.h"

namespace tambrelon::backend {

namespace loopback {

inline constexpr size_t kCapacity = 4096;

struct State {
  std::deque<uint8_t> buffer;
  std::optional<rt::Waker> reader;
  std::optional<rt::Waker> writer;
  bool rts;
  bool dtr;
};

}  // namespace loopback

class LoopbackPort final : public Backend {
 public:
  LoopbackPort(bool rts, bool dtr) : state_{{}, std::nullopt, std::nullopt, rts, dtr} {}

  rt::Poll<IoResult<rt::Unit>> poll_read(rt::Context& cx, ReadBuf& buf) override;
  rt::Poll<IoResult<size_t>> poll_write(rt::Context& cx, std::span<const uint8_t> data) override;
  rt::Poll<IoResult<rt::Unit>> poll_flush(rt::Context& cx) override;
  rt::Poll<IoResult<rt::Unit>> poll_shutdown(rt::Context& cx) override;

  Result<void> configure(const Settings& settings, bool rts, bool dtr) override;
  Result<void> set_rts(bool level) override;
  Result<void> set_dtr(bool level) override;
  Result<bool> cts() override;
  Result<bool> dsr() override;
  Result<bool> ri() override;
  Result<bool> cd() override;
  Result<size_t> in_waiting() override;
  Result<size_t> out_waiting() override;
  Result<void> clear_buffers(bool input, bool output) override;
  Result<void> set_break_state(bool on) override;
  std::optional<int32_t> fileno() override;
  Result<Drain> drain_handle() override;

 private:
  std::mutex mutex_;
  loopback::State state_;
};

}  // namespace tambrelon::backend
