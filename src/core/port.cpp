/*
 * Opens, closes and polls the one device a port owns, and puts bytes back in front of its input. A
 * null `backend_` means closed; the code that uses the device tests it under the backend mutex, so
 * no poll or device call runs on a backend that a close has taken. Two counters expose latecomers:
 * `opening_` moves at each successful open, `session_` when a close or an input reset discards
 * input. close and close_gone both take the backend out under the mutex and finish in closed_with
 * after unlocking, but close_gone first records the error that closed_error later hands out.
 */
#include "core/port.h"

#include <algorithm>
#include <utility>

#include "core/backend/open.h"

namespace tambrelon {
namespace port {

namespace {
// Doubles as the mark by which is_device_gone knows this error again, so both must keep using the
// one constant.
constexpr std::string_view kNoData =
    "device reports readiness to read but returned no data (device disconnected or multiple "
    "access on port?)";
}

SerialError no_data_error() { return SerialError::io(std::string(kNoData)); }

Bytes joined(const std::vector<Bytes>& lines) {
  Bytes all;
  for (const Bytes& l : lines) all.insert(all.end(), l.begin(), l.end());
  return all;
}

// An errno decides alone; the text counts only when there is none. An Io error with EAGAIN is
// therefore not a gone device, whatever its message says.
bool is_device_gone(const SerialError& error) {
  if (error.kind() != SerialError::Kind::Io) return false;
  if (auto e = error.os_errno()) {
    // EIO, ENXIO, ENODEV.
    return *e == EIO || *e == ENXIO || *e == ENODEV;
  }
  return error.display() == kNoData;
}

}  // namespace port

PortCore::PortCore(std::optional<std::string> port, Settings settings) {
  state_.settings = std::move(settings);
  state_.port = std::move(port);
}

// The backend mutex is held throughout, so two opens cannot both find the port closed. The state
// mutex is held only for the copy, which leaves the settings readable while the device opens. A
// missing name is reported before an open port is.
Result<void> PortCore::open() {
  std::lock_guard b(backend_mutex_);
  std::string name;
  Settings settings;
  bool rts, dtr;
  {
    std::lock_guard s(state_mutex_);
    if (!state_.port) return SerialError::not_configured();
    name = *state_.port;
    settings = state_.settings;
    rts = state_.rts;
    dtr = state_.dtr;
  }
  if (backend_) return SerialError::already_open();
  auto opened = backend::open(name, settings, rts, dtr);
  if (!opened.ok()) return std::move(opened).error();
  std::unique_ptr<backend::Backend> fresh = std::move(opened).value();
  // Input that arrived before anyone asked for it is not the caller's.
  if (auto cleared = fresh->clear_buffers(true, false); !cleared.ok()) return std::move(cleared).error();
  backend_ = std::move(fresh);
  // The first successful open gives 1, and a close leaves the number alone, so 2 can only mean a
  // reopened port.
  ++opening_;
  return {};
}

// The caller holds the backend mutex. Moving the pointer out is what marks the port closed; on a
// closed port it returns null, yet the session still advances.
std::unique_ptr<backend::Backend> PortCore::take_backend_locked() {
  unread_.clear();
  session_.fetch_add(1, std::memory_order_release);
  return std::move(backend_);
}

void PortCore::closed_with(std::unique_ptr<backend::Backend> taken) {
  // Wake the operations first; closing the device happens after, here,
  // outside every lock.
  closed_.notify_waiters();
  taken.reset();
}

void PortCore::close() {
  std::unique_ptr<backend::Backend> taken;
  {
    std::lock_guard b(backend_mutex_);
    taken = take_backend_locked();
  }
  closed_with(std::move(taken));
}

std::optional<uint64_t> PortCore::opening() const {
  std::lock_guard b(backend_mutex_);
  if (!backend_) return std::nullopt;
  return opening_;
}

void PortCore::close_gone(uint64_t opening, const SerialError& error) {
  std::unique_ptr<backend::Backend> taken;
  {
    std::lock_guard b(backend_mutex_);
    // Closed already (by its owner, or by another operation that saw the
    // device go), or a new opening that this error says nothing about.
    if (!backend_ || opening != opening_) return;
    // Recorded in the same locked step that takes the backend, so an operation woken by
    // closed_with already finds the error.
    gone_.emplace(opening, error);
    taken = take_backend_locked();
  }
  closed_with(std::move(taken));
}

// If opening 3 ended with EIO, asking for 3 gives EIO and asking for 2 gives PortNotOpen. Only the
// latest such error is kept.
SerialError PortCore::closed_error(uint64_t opening) const {
  std::lock_guard b(backend_mutex_);
  if (gone_ && gone_->first == opening) return gone_->second;
  return SerialError::port_not_open();
}

// The new name stays even when reopening fails, and the port is then left closed. Passing no name
// to an open port closes it and returns NotConfigured.
Result<void> PortCore::set_port(std::optional<std::string> port) {
  bool was_open = is_open();
  close();
  {
    std::lock_guard s(state_mutex_);
    state_.port = std::move(port);
  }
  if (was_open) return open();
  return {};
}

bool PortCore::is_open() const {
  std::lock_guard b(backend_mutex_);
  return backend_ != nullptr;
}

std::optional<std::string> PortCore::port() const {
  std::lock_guard s(state_mutex_);
  return state_.port;
}

Settings PortCore::settings() const {
  std::lock_guard s(state_mutex_);
  return state_.settings;
}

// The state mutex is released before the backend mutex is taken; nesting them this way round would
// invert the lock order and could deadlock against open.
Result<void> PortCore::set_break_condition(bool on) {
  {
    std::lock_guard s(state_mutex_);
    state_.break_condition = on;
  }
  std::lock_guard b(backend_mutex_);
  if (!backend_) return {};
  return backend_->set_break_state(on);
}

Result<bool> PortCore::cts() {
  return with_backend([](backend::Backend& b) { return b.cts(); });
}
Result<bool> PortCore::dsr() {
  return with_backend([](backend::Backend& b) { return b.dsr(); });
}
Result<bool> PortCore::ri() {
  return with_backend([](backend::Backend& b) { return b.ri(); });
}
Result<bool> PortCore::cd() {
  return with_backend([](backend::Backend& b) { return b.cd(); });
}
Result<size_t> PortCore::in_waiting() {
  return with_backend([&](backend::Backend& b) -> Result<size_t> {
    auto n = b.in_waiting();
    if (!n.ok()) return n;
    // With 5 bytes in the device and 3 given back, the answer is 8. with_backend already holds the
    // mutex that guards `unread_`.
    return n.value() + unread_.size();
  });
}
Result<size_t> PortCore::out_waiting() {
  return with_backend([](backend::Backend& b) { return b.out_waiting(); });
}
Result<std::optional<int32_t>> PortCore::fileno() {
  return with_backend([](backend::Backend& b) { return b.fileno(); });
}
Result<void> PortCore::reset_input_buffer() {
  return with_backend([&](backend::Backend& b) {
    // A read dropped after this, holding bytes it took before, must not
    // bring them back: the caller asked for them to be gone.
    unread_.clear();
    session_.fetch_add(1, std::memory_order_release);
    return b.clear_buffers(true, false);
  });
}
Result<void> PortCore::reset_output_buffer() {
  return with_backend([](backend::Backend& b) { return b.clear_buffers(false, true); });
}

uint64_t PortCore::session() const { return session_.load(std::memory_order_acquire); }

void PortCore::unread(uint64_t session, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  std::lock_guard b(backend_mutex_);
  // Relaxed is enough here because the session changes only under the mutex held now; the
  // lock-free session() needs the acquire.
  if (!backend_ || session != session_.load(std::memory_order_relaxed)) return;
  // Bytes given back are older than those still waiting: returning "ab" while "cd" waits makes
  // "abcd".
  unread_.insert(unread_.begin(), bytes.begin(), bytes.end());
}

rt::Poll<Result<size_t>> PortCore::poll_read_some(rt::Context& cx, std::span<uint8_t> dest) {
  std::lock_guard b(backend_mutex_);
  return poll_read_locked(cx, dest);
}

// The opening check and the poll share one lock hold, so no close or reopen can slip in between
// and feed this read another opening's bytes.
rt::Poll<Result<size_t>> PortCore::poll_read_of(rt::Context& cx, std::optional<uint64_t>& opening,
                                                std::span<uint8_t> dest) {
  std::lock_guard b(backend_mutex_);
  if (!in_opening_locked(opening)) return Result<size_t>(SerialError::port_not_open());
  return poll_read_locked(cx, dest);
}

bool PortCore::in_opening_locked(std::optional<uint64_t>& opening) const {
  if (!backend_) return false;
  // Adopted only when the port is open; a closed port leaves it empty. A caller that learned 4 is
  // refused once the port is at 5.
  if (!opening) opening = opening_;
  return *opening == opening_;
}

rt::Poll<Result<size_t>> PortCore::poll_read_locked(rt::Context& cx, std::span<uint8_t> dest) {
  if (!backend_) return Result<size_t>(SerialError::port_not_open());
  // Bytes given back are served without asking the device, even if they fill only part of `dest`:
  // with 3 waiting and room for 10, the read returns 3. With room for 2 it returns 2 and keeps 1.
  if (!unread_.empty() && !dest.empty()) {
    const size_t n = std::min(dest.size(), unread_.size());
    std::copy_n(unread_.begin(), n, dest.begin());
    unread_.erase(unread_.begin(), unread_.begin() + static_cast<std::ptrdiff_t>(n));
    return Result<size_t>(n);
  }
  backend::ReadBuf buf{dest.data(), dest.size()};
  auto p = backend_->poll_read(cx, buf);
  if (p.is_pending()) return rt::Pending;
  // The conversion keeps the errno, which is_device_gone needs to recognise a lost device.
  if (!p.value().ok()) return Result<size_t>(SerialError::from_io_error(p.value().error()));
  return Result<size_t>(buf.filled);
}

rt::Poll<Result<size_t>> PortCore::poll_write_some(rt::Context& cx, std::span<const uint8_t> data) {
  std::lock_guard b(backend_mutex_);
  return poll_write_locked(cx, data);
}

// The caller holds the backend mutex. The count is the backend's own for this one poll, so a
// caller must go on from it rather than assume all of `data` went.
rt::Poll<Result<size_t>> PortCore::poll_write_locked(rt::Context& cx, std::span<const uint8_t> data) {
  if (!backend_) return Result<size_t>(SerialError::port_not_open());
  auto p = backend_->poll_write(cx, data);
  if (p.is_pending()) return rt::Pending;
  if (!p.value().ok()) return Result<size_t>(SerialError::from_io_error(p.value().error()));
  return Result<size_t>(p.value().value());
}

}  // namespace tambrelon
