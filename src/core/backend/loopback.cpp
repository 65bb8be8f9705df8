/*
 * Moves bytes through one locked queue: poll_write appends at the back, poll_read takes from the
 * front. Each of them, after touching the queue, takes the other side's stored waker and wakes it
 * outside the lock. The line setters and getters share the same state and mutex, while flush,
 * shutdown and break have nothing to act on.
 */
#include "core/backend/loopback.h"

#include <algorithm>
#include <utility>

namespace tambrelon::backend {
namespace {

// Wakes a waker taken out of the state once the mutex is released.
void wake(std::optional<rt::Waker> waker) {
  if (waker) waker->wake();
}

}  // namespace

rt::Poll<IoResult<rt::Unit>> LoopbackPort::poll_read(rt::Context& cx, ReadBuf& buf) {
  std::optional<rt::Waker> writer;
  {
    std::lock_guard lock(mutex_);
    auto& queue = state_.buffer;
    if (queue.empty()) {
      // Stored under the lock that saw the queue empty, so no write can slip in between and leave
      // this reader asleep.
      rt::register_waker(state_.reader, cx.waker());
      return rt::Pending;
    }
    // With 10 bytes queued and room for 4, the first 4 are taken and 6 stay for the next read.
    const size_t n = std::min(queue.size(), buf.remaining());
    std::copy_n(queue.begin(), n, buf.unfilled());
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
    buf.filled += n;
    writer = std::exchange(state_.writer, std::nullopt);
  }
  wake(std::move(writer));
  return rt::Unit{};
}

rt::Poll<IoResult<size_t>> LoopbackPort::poll_write(rt::Context& cx,
                                                     std::span<const uint8_t> data) {
  std::optional<rt::Waker> reader;
  size_t n = 0;
  {
    std::lock_guard lock(mutex_);
    auto& queue = state_.buffer;
    // The queue never grows past kCapacity, so the subtraction cannot wrap. With 4090 bytes
    // queued, a write of 10 takes 6 and the caller must offer the rest again.
    n = std::min(data.size(), loopback::kCapacity - queue.size());
    // An empty write is answered with 0 even when the queue is full; only a write that has bytes
    // and finds no room waits.
    if (!data.empty() && n == 0) {
      rt::register_waker(state_.writer, cx.waker());
      return rt::Pending;
    }
    queue.insert(queue.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    reader = std::exchange(state_.reader, std::nullopt);
  }
  wake(std::move(reader));
  return n;
}

rt::Poll<IoResult<rt::Unit>> LoopbackPort::poll_flush(rt::Context&) {
  return rt::Unit{};
}

rt::Poll<IoResult<rt::Unit>> LoopbackPort::poll_shutdown(rt::Context&) {
  return rt::Unit{};
}

Result<void> LoopbackPort::configure(const Settings&, bool rts, bool dtr) {
  std::lock_guard lock(mutex_);
  state_.rts = rts;
  state_.dtr = dtr;
  return {};
}

Result<void> LoopbackPort::set_rts(bool level) {
  std::lock_guard lock(mutex_);
  state_.rts = level;
  return {};
}

Result<void> LoopbackPort::set_dtr(bool level) {
  std::lock_guard lock(mutex_);
  state_.dtr = level;
  return {};
}

Result<bool> LoopbackPort::cts() {
  std::lock_guard lock(mutex_);
  return state_.rts;
}

Result<bool> LoopbackPort::dsr() {
  std::lock_guard lock(mutex_);
  return state_.dtr;
}

Result<bool> LoopbackPort::ri() { return false; }

Result<bool> LoopbackPort::cd() { return true; }

Result<size_t> LoopbackPort::in_waiting() {
  std::lock_guard lock(mutex_);
  return state_.buffer.size();
}

Result<size_t> LoopbackPort::out_waiting() { return in_waiting(); }

Result<void> LoopbackPort::clear_buffers(bool input, bool output) {
  if (!input && !output) return {};
  std::optional<rt::Waker> writer;
  {
    std::lock_guard lock(mutex_);
    state_.buffer.clear();
    // Clearing makes room, so a parked writer has to be woken here: a read of the emptied queue
    // would return Pending without waking it. A parked reader stays, as there is still nothing to
    // read.
    writer = std::exchange(state_.writer, std::nullopt);
  }
  wake(std::move(writer));
  return {};
}

Result<void> LoopbackPort::set_break_state(bool) { return {}; }

std::optional<int32_t> LoopbackPort::fileno() { return std::nullopt; }

Result<Drain> LoopbackPort::drain_handle() { return Drain{}; }

}  // namespace tambrelon::backend
