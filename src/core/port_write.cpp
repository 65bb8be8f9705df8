// The write side of PortCore: writes, the output drain and breaks, with the
// guards that undo them when an operation ends or is dropped.
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/port.h"
#include "core/port_attempt.h"
#include "rt/blocking.h"
#include "rt/poll_once.h"

namespace tambrelon {

using port::Instant;
using port::now;

namespace {

// Asks the backend to take back an unfinished write, whatever the way the
// write ended. Neither backend can, but the hook stays in one place.
class CancelWrite {
 public:
  explicit CancelWrite(std::shared_ptr<PortCore> core) : core_(std::move(core)) {}
  CancelWrite(const CancelWrite&) = delete;
  CancelWrite& operator=(const CancelWrite&) = delete;
  ~CancelWrite() {
    (void)core_->with_backend([](backend::Backend& b) { (void)b.cancel_write(); });
  }

 private:
  std::shared_ptr<PortCore> core_;
};

// Switches the break off unless disarmed: a break never outlives its
// operation, however it ends.
class BreakGuard {
 public:
  explicit BreakGuard(std::shared_ptr<PortCore> core) : core_(std::move(core)) {}
  BreakGuard(const BreakGuard&) = delete;
  BreakGuard& operator=(const BreakGuard&) = delete;
  ~BreakGuard() {
    if (core_) (void)core_->set_break_condition(false);
  }
  void disarm() noexcept { core_.reset(); }

 private:
  std::shared_ptr<PortCore> core_;
};

bool is_zero(const std::optional<Seconds>& t) {
  if (!t) return false;
  return t->is_int() ? t->as_int() == 0 : t->as_double() == 0.0;
}

std::string describe(const rt::JoinError& e) {
  if (e.is_panic()) return e.message.empty() ? "task panicked" : "task panicked: " + e.message;
  return "task was cancelled";
}

std::chrono::nanoseconds to_nanos(Duration d) {
  using std::chrono::nanoseconds;
  constexpr uint64_t kMaxSecs = static_cast<uint64_t>(nanoseconds::max().count() / 1'000'000'000) - 1;
  if (d.secs > kMaxSecs) return nanoseconds::max();
  return nanoseconds(static_cast<int64_t>(d.secs) * 1'000'000'000 + d.nanos);
}

// A write's count as the device takes its bytes, and how the device's
// answers end it. The attempt at once and write_body both count through it,
// so that both end a write alike.
class Writing {
 public:
  Writing(std::span<const uint8_t> data, size_t written) : data_(data), written_(written) {}

  size_t written() const noexcept { return written_; }
  // Always the whole unwritten rest.
  std::span<const uint8_t> rest() const { return data_.subspan(written_); }
  // Counts the device's answer to rest(); false when it ends the write: an
  // error, a 0 (the device takes no more) or the last byte taken.
  bool took(const Result<size_t>& r) {
    if (!r.ok() || r.value() == 0) return false;
    written_ += r.value();
    return written_ < data_.size();
  }
  // The end that took() answered false for: the device's error, or the count.
  Result<size_t> end(Result<size_t>&& r) const {
    if (r.ok()) return written_;
    return std::move(r).error();
  }
  // The end of a zero-timeout write that the device would make wait: the
  // count includes what the backend handed off.
  size_t handed_off(backend::Backend& b) const { return written_ + b.detach_write(); }

 private:
  std::span<const uint8_t> data_;
  size_t written_;
};

// Writes data[from..]; `from` bytes were written by the attempt at once.
rt::Future<Result<size_t>> write_body(std::shared_ptr<PortCore> self, Bytes data, bool uninterruptible,
                                      size_t from = 0) {
  const std::optional<Seconds> timeout =
      uninterruptible ? std::nullopt : self->settings().write_timeout;
  const auto deadline = settings::deadline_after(now(), settings::duration(timeout));
  rt::Notified cancel = self->cancel_write().notified();
  if (data.empty()) co_return size_t{0};

  const bool zero = is_zero(timeout);
  Writing writing(data, from);
  for (;;) {
    const std::span<const uint8_t> rest = writing.rest();
    Result<size_t> r = size_t{0};
    if (zero) {
      auto once = co_await rt::poll_once(
          [&self, rest](rt::Context& cx) { return self->poll_write_some(cx, rest); });
      if (once.is_pending())
        co_return self->with_backend([&writing](backend::Backend& b) { return writing.handed_off(b); });
      r = std::move(once).value();
    } else {
      auto end = co_await port::attempt(
          [&self, rest](rt::Context& cx) { return self->poll_write_some(cx, rest); }, deadline,
          uninterruptible ? nullptr : &cancel);
      if (end.kind == port::AttemptEnd::Kind::Cancelled) co_return writing.written();
      // The bytes sent so far are gone to the device; the count is not told.
      if (end.kind == port::AttemptEnd::Kind::TimedOut) co_return SerialError::timeout("Write timeout");
      r = std::move(end.io);
    }
    if (!writing.took(r)) co_return writing.end(std::move(r));
  }
}

rt::Future<Result<void>> flush_body(std::shared_ptr<PortCore> self) {
  auto drain = self->with_backend([](backend::Backend& b) { return b.drain_handle(); });
  if (!drain.ok()) co_return std::move(drain).error();
  if (drain.value().empty()) co_return Result<void>{};

  // The drain owns its duplicate descriptor: when the port closes during the
  // drain this operation ends at once, and the blocking thread still
  // finishes tcdrain and closes the duplicate.
  auto handle = std::make_shared<backend::Drain>(std::move(drain).value());
  auto job = rt::spawn_blocking([handle]() -> Result<void> {
    Result<void> r;
    if (::tcdrain(*handle->fd()) == -1) r = SerialError::from_io_error(IoError::last_os_error());
    *handle = backend::Drain();  // close, whatever tcdrain gave
    return r;
  });
  auto joined = co_await job;
  if (joined.index() == 1) co_return SerialError::io("flush failed: " + describe(std::get<1>(joined)));
  co_return std::get<0>(std::move(joined));
}

rt::Future<Result<void>> break_body(std::shared_ptr<PortCore> self, Duration duration) {
  if (auto on = self->set_break_condition(true); !on.ok()) co_return on;
  BreakGuard guard(self);
  const Instant start = now();
  const auto total = to_nanos(duration);

  // The timer covers all but the last 5 ms, so a long break holds a thread
  // only for that remainder.
  const auto coarse = std::max(total - std::chrono::milliseconds(5), std::chrono::nanoseconds::zero());
  if (coarse > std::chrono::nanoseconds::zero()) {
    const auto until = (Instant::max() - start > coarse) ? start + coarse : Instant::max();
    if (auto ec = co_await rt::Sleep(until)) co_return SerialError::from_errno(ec.value());
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now() - start);
  const auto remaining = std::max(total - elapsed, std::chrono::nanoseconds::zero());
  auto joined = co_await rt::spawn_blocking([remaining] { std::this_thread::sleep_for(remaining); });
  if (joined.index() == 1) co_return SerialError::io(describe(std::get<1>(joined)));
  guard.disarm();
  co_return self->set_break_condition(false);
}

}  // namespace

rt::Future<Result<size_t>> PortCore::write_with(std::shared_ptr<PortCore> self, Bytes data,
                                                bool uninterruptible) {
  auto permit = co_await self->write_lock_.acquire();
  CancelWrite guard(self);
  co_return co_await until_closed(self, write_body(self, std::move(data), uninterruptible));
}

port::Now<size_t, port::WriteHead> PortCore::write_now(rt::Context& cx, std::span<const uint8_t> data) {
  auto permit = write_lock_.try_acquire();
  if (!permit) return port::Busy{};
  // The CancelWrite guard's call, made here under the lock of the last
  // attempt, or after an error.
  const auto cancelled = [](backend::Backend& b) { (void)b.cancel_write(); };
  // What until_closed checks first, learnt by the first attempt: every
  // attempt is of the opening the port was in then.
  std::optional<uint64_t> in;
  const auto not_open = [&] {
    if (!in) in = opening();
    return !in;
  };
  const bool zero = is_zero(settings().write_timeout);
  Writing writing(data, 0);
  for (;;) {
    if (data.empty()) {
      if (not_open()) return Result<size_t>(SerialError::port_not_open());
      break;
    }
    // A pending cancellation races the device with a coin in the coroutine.
    if (!zero && cancel_write_.has_permit()) {
      if (not_open()) return Result<size_t>(SerialError::port_not_open());
      return port::WriteHead{std::move(*permit), *in, writing.written()};
    }
    Result<size_t> r = size_t{0};
    {
      std::lock_guard b(backend_mutex_);
      if (!in_opening_locked(in)) {
        if (!in) return Result<size_t>(SerialError::port_not_open());  // closed before the first attempt
        r = SerialError::port_not_open();  // another opening than the first attempt's
      } else {
        auto p = poll_write_locked(cx, writing.rest());
        if (p.is_pending()) {
          if (!zero) return port::WriteHead{std::move(*permit), *in, writing.written()};
          const size_t n = writing.handed_off(*backend_);
          cancelled(*backend_);
          return Result<size_t>(n);
        }
        r = std::move(p).value();
        if (writing.took(r)) continue;
        if (r.ok()) {
          cancelled(*backend_);
          return writing.end(std::move(r));
        }
      }
    }
    // Handed on as until_closed would, after the lock: a gone device closes
    // the port, which takes the backend mutex.
    Result<size_t> e = ended(*in, writing.end(std::move(r)));
    (void)with_backend(cancelled);
    return e;
  }
  (void)with_backend(cancelled);
  return Result<size_t>(writing.written());
}

rt::Future<Result<size_t>> PortCore::write_on(std::shared_ptr<PortCore> self, port::WriteHead head, Bytes data) {
  auto permit = std::move(head.permit);
  CancelWrite guard(self);
  co_return co_await until_closed(self, write_body(self, std::move(data), false, head.written), head.opening);
}

rt::Future<Result<void>> PortCore::flush(std::shared_ptr<PortCore> self) {
  auto permit = co_await self->write_lock_.acquire();
  co_return co_await until_closed(self, flush_body(self));
}

rt::Future<Result<void>> PortCore::send_break(std::shared_ptr<PortCore> self, Duration duration) {
  auto permit = co_await self->write_lock_.acquire();
  co_return co_await until_closed(self, break_body(self, duration));
}

}  // namespace tambrelon
