// PortCore: the shared state of one port.
//
// A Python serial object holds a PortCore in shared ownership, and so does
// every running operation and every transport: it lives as long as its last
// holder. It owns at most one opened Backend and keeps the port's name, its
// Settings and the line and break levels across closing and reopening.
//
// Locks:
// - `backend_mutex_` over the opened backend and `state_mutex_` over
//   port::State are plain mutexes, each held for one short step (one poll,
//   one device call, one copy), never across a wait or a call into Python.
//   When both are held, the backend mutex is taken first.
// - Bytes that a read took from the device but never delivered (it was
//   dropped, or the caller could not store them) are given back with
//   `unread` and wait in front of the device's input, under the backend
//   mutex: every read takes them first, in_waiting counts them, and
//   reset_input_buffer and close discard them. Each close and each
//   reset_input_buffer starts a new session, so bytes held by a read from
//   before never come back after the port was reopened or its input
//   cleared.
// - An operation that meets the error of a device that has gone closes the
//   port; the other operations of that opening, which the close cuts off,
//   end with that same error, since the device's going is what ended them.
// - `read_lock_` and `write_lock_` are one-permit asynchronous mutexes held
//   for a whole read, or a whole write, flush or break. Polls take the
//   backend mutex one at a time, so a read and a write run together.
// Notifications: `closed_` wakes every operation waiting at that moment;
// `cancel_read_` and `cancel_write_` wake one waiter or keep one permit.
//
// The asynchronous operations are coroutines that take the PortCore by
// shared pointer, so each keeps its port alive for as long as it lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/backend/backend.h"
#include "core/errors.h"
#include "rt/future.h"
#include "rt/notify.h"
#include "rt/race.h"
#include "rt/semaphore.h"
#include "core/settings.h"

namespace tambrelon {

using Bytes = std::vector<uint8_t>;

namespace port {

struct State {
  Settings settings;
  std::optional<std::string> port;
  bool rts = true;
  bool dtr = true;
  bool break_condition = false;
};

// Whether an operation's error means the device has gone: errno EIO, ENXIO
// or ENODEV, or the no-data text of a read that found readiness but no byte.
bool is_device_gone(const SerialError& error);

// The error of a read that was told data was ready and got none.
SerialError no_data_error();

// The lines one after the other, as they came from the device.
Bytes joined(const std::vector<Bytes>& lines);

// How far a read or write got in its attempt at once (PortCore::read_now,
// write_now) when the rest has to wait: the lock it holds, the opening and
// input session it ran in, and what it did. PortCore::read_on and write_on
// go on from there.
struct ReadHead {
  rt::SemaphorePermit permit;
  uint64_t opening;
  uint64_t session;
  Bytes taken;
  // Its last attempt found nothing and left the waker of the thread's
  // context with the device: read_on's first poll, which must then come
  // from block_on on that same thread with no park since, does not ask again.
  bool waiting = false;
};
struct WriteHead {
  rt::SemaphorePermit permit;
  uint64_t opening;
  size_t written;
};

// The lock was held or queued for: the attempt at once did nothing.
struct Busy {};

// What an attempt at once gave: nothing, the operation's result, or its head.
template <class T, class Head>
using Now = std::variant<Busy, Result<T>, Head>;

template <class T>
struct unwrap_result {
  using type = T;
};
template <class T>
struct unwrap_result<Result<T>> {
  using type = T;
};

}  // namespace port

template <class T>
class UntilClosed;

class PortCore {
 public:
  PortCore(std::optional<std::string> port, Settings settings);
  static std::shared_ptr<PortCore> create(std::optional<std::string> port, Settings settings) {
    return std::make_shared<PortCore>(std::move(port), std::move(settings));
  }
  PortCore(const PortCore&) = delete;
  PortCore& operator=(const PortCore&) = delete;

  Result<void> open();
  void close();
  // The opening in progress (one more at each open), or none when closed.
  std::optional<uint64_t> opening() const;
  // Closes the port because its device has gone with `error`, unless that
  // opening has already ended; operations of that opening which the close
  // ends get `error` too, not PortNotOpen.
  void close_gone(uint64_t opening, const SerialError& error);
  // What ends an operation of `opening` that the closing of the port cut off.
  SerialError closed_error(uint64_t opening) const;
  Result<void> set_port(std::optional<std::string> port);

  bool is_open() const;
  std::optional<std::string> port() const;
  Settings settings() const;
  Result<void> set_break_condition(bool on);

  Result<bool> cts();
  Result<bool> dsr();
  Result<bool> ri();
  Result<bool> cd();
  Result<size_t> in_waiting();
  Result<size_t> out_waiting();
  Result<std::optional<int32_t>> fileno();
  Result<void> reset_input_buffer();
  Result<void> reset_output_buffer();

  // The session (opening and input generation) a read started in; see unread.
  uint64_t session() const;
  // Puts `bytes` back in front of the input, unless the port has been closed
  // or its input cleared since `session` (then they are dropped).
  void unread(uint64_t session, std::span<const uint8_t> bytes);

  // Runs f(Backend&) under the backend mutex; PortNotOpen when closed.
  // f answers a Result<T> or a plain T.
  template <class F>
  auto with_backend(F&& f) -> Result<typename port::unwrap_result<std::invoke_result_t<F, backend::Backend&>>::type>;

  // Runs f(port::State&) under the state mutex.
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(state_mutex_);
    return f(state_);
  }

  // Runs f(Backend* or null) under the backend mutex alone. f may take the
  // state mutex through with_state (the lock order allows it) and let it go
  // again before it calls the device: the configuration writes, whose device
  // call must exclude every poll but never block a reader of the settings.
  template <class F>
  auto with_backend_lock(F&& f) {
    std::lock_guard lock(backend_mutex_);
    return f(backend_.get());
  }

  // One backend poll each, under the backend mutex. The read's count is the
  // number of bytes placed at the front of `dest` (0: end of data).
  rt::Poll<Result<size_t>> poll_read_some(rt::Context& cx, std::span<uint8_t> dest);
  rt::Poll<Result<size_t>> poll_write_some(rt::Context& cx, std::span<const uint8_t> data);

  // Runs `op` unless the port is or becomes closed, in which case `op` is
  // dropped (its guards run) and the result is PortNotOpen. An error that
  // says the device has gone closes the port before it is returned. Given
  // an opening, `op` goes on from an attempt made in it and ends with that
  // opening's closing error unless the port is still in it.
  template <class T>
  static UntilClosed<T> until_closed(std::shared_ptr<PortCore> self, rt::Future<Result<T>> op,
                                     std::optional<uint64_t> opening = std::nullopt);

  // The result of an operation of `opening` as until_closed hands it on: an
  // error saying the device has gone closes the port, and PortNotOpen met by
  // the operation itself becomes the closing's own error.
  template <class T>
  Result<T> ended(uint64_t opening, Result<T> result);

  // Reads. Each takes the read lock and runs inside until_closed; a failed
  // read returns no bytes at all. Timeouts come from the settings as they
  // stand when the read starts.
  static constexpr size_t kChunk = 4096;  // the most one device read moves
  static rt::Future<Result<Bytes>> read(std::shared_ptr<PortCore> self, size_t size);
  static rt::Future<Result<Bytes>> read_until(std::shared_ptr<PortCore> self, Bytes term,
                                              std::optional<size_t> size);
  static rt::Future<Result<Bytes>> readline(std::shared_ptr<PortCore> self, std::optional<size_t> size);
  static rt::Future<Result<std::vector<Bytes>>> readlines(std::shared_ptr<PortCore> self,
                                                          std::optional<size_t> hint);
  // One chunk without deadline, at most max(limit, 1) bytes; ends early only
  // when cancelled.
  static rt::Future<Result<Bytes>> read_available(std::shared_ptr<PortCore> self, size_t limit);

  // read(size) and write_with(data, false) done at once on the calling
  // thread, for a blocking caller, with no coroutine: only when the lock is
  // free with nobody queued (else Busy, and nothing happened). They end the
  // operation as it would end when it needs no wait: what is waiting or what
  // the device takes now, all of it with a zero timeout. When the rest has to
  // wait (or a cancellation is pending, whose race with the device is the
  // coroutine's) they give their head, and read_on / write_on go on from it.
  // `cx` is the calling thread's (rt::with_thread_context).
  port::Now<Bytes, port::ReadHead> read_now(rt::Context& cx, size_t size);
  port::Now<size_t, port::WriteHead> write_now(rt::Context& cx, std::span<const uint8_t> data);
  static rt::Future<Result<Bytes>> read_on(std::shared_ptr<PortCore> self, port::ReadHead head, size_t size);
  // `data` is the whole of what write_now was given.
  static rt::Future<Result<size_t>> write_on(std::shared_ptr<PortCore> self, port::WriteHead head, Bytes data);

  // The bodies of the reads: the caller holds the read lock and runs them
  // inside until_closed.
  static rt::Future<Result<Bytes>> read_locked(std::shared_ptr<PortCore> self, size_t size);
  static rt::Future<Result<Bytes>> read_until_locked(std::shared_ptr<PortCore> self, Bytes term,
                                                     std::optional<size_t> size, bool per_byte_timeout);

  // Writes, drains and breaks. Each takes the write lock and runs inside
  // until_closed. An uninterruptible write has no timeout and ignores
  // cancel_write (the transport's writes).
  static rt::Future<Result<size_t>> write_with(std::shared_ptr<PortCore> self, Bytes data, bool uninterruptible);
  static rt::Future<Result<void>> flush(std::shared_ptr<PortCore> self);
  static rt::Future<Result<void>> send_break(std::shared_ptr<PortCore> self, Duration duration);

  rt::Semaphore& read_lock() noexcept { return read_lock_; }
  rt::Semaphore& write_lock() noexcept { return write_lock_; }
  rt::Notify& closed() noexcept { return closed_; }
  rt::Notify& cancel_read() noexcept { return cancel_read_; }
  rt::Notify& cancel_write() noexcept { return cancel_write_; }

 private:
  // The closing's two halves: the first under the backend mutex, the second
  // after it.
  std::unique_ptr<backend::Backend> take_backend_locked();
  void closed_with(std::unique_ptr<backend::Backend> taken);
  // The polls with the backend mutex held.
  rt::Poll<Result<size_t>> poll_read_locked(rt::Context& cx, std::span<uint8_t> dest);
  rt::Poll<Result<size_t>> poll_write_locked(rt::Context& cx, std::span<const uint8_t> data);
  // Under the backend mutex: whether the port is open in `opening`, which an
  // empty one learns (so the first attempt needs no lock of its own to).
  bool in_opening_locked(std::optional<uint64_t>& opening) const;
  // One poll_read_some of `opening` (see in_opening_locked); PortNotOpen
  // otherwise.
  rt::Poll<Result<size_t>> poll_read_of(rt::Context& cx, std::optional<uint64_t>& opening,
                                        std::span<uint8_t> dest);
  static rt::Future<Result<Bytes>> read_rest(std::shared_ptr<PortCore> self, size_t size, Bytes taken,
                                             uint64_t session, bool waiting);

  mutable std::mutex state_mutex_;
  port::State state_;
  mutable std::mutex backend_mutex_;
  std::unique_ptr<backend::Backend> backend_;
  Bytes unread_;          // under backend_mutex_
  uint64_t opening_ = 0;  // under backend_mutex_
  // The device's error that ended an opening, under backend_mutex_.
  std::optional<std::pair<uint64_t, SerialError>> gone_;
  std::atomic<uint64_t> session_{0};  // one more at each close and input reset, under backend_mutex_
  rt::Semaphore read_lock_;
  rt::Semaphore write_lock_;
  rt::Notify closed_;
  rt::Notify cancel_read_;
  rt::Notify cancel_write_;
};

template <class F>
auto PortCore::with_backend(F&& f)
    -> Result<typename port::unwrap_result<std::invoke_result_t<F, backend::Backend&>>::type> {
  std::lock_guard lock(backend_mutex_);
  if (!backend_) return SerialError::port_not_open();
  if constexpr (std::is_void_v<std::invoke_result_t<F, backend::Backend&>>) {
    f(*backend_);
    return {};
  } else {
    return f(*backend_);
  }
}

// The race of an operation against the port's closing; see until_closed.
template <class T>
class [[nodiscard]] UntilClosed {
 public:
  UntilClosed(std::shared_ptr<PortCore> core, rt::Future<Result<T>> op, std::optional<uint64_t> opening)
      : core_(std::move(core)), op_(std::move(op)), closed_(core_->closed().notified()), from_(opening) {}
  UntilClosed(UntilClosed&&) noexcept = default;

  rt::Poll<Result<T>> poll(rt::Context& cx) {
    if (!started_) {
      started_ = true;
      // Registered before anything else, so a close from now on reaches it.
      closed_.enable();
      auto opening = core_->opening();
      if (from_ && opening != from_) return finish(core_->closed_error(*from_));
      if (!opening) return finish(SerialError::port_not_open());
      opening_ = *opening;
    }
    auto p = rt::race(*op_, closed_).poll(cx);
    if (p.is_pending()) return rt::Pending;
    if (p.value().index() == 1) return finish(core_->closed_error(opening_));
    return finish(core_->ended(opening_, std::get<0>(std::move(p).value())));
  }

 private:
  // The operation is dropped, its guards run, before its result is handed on.
  Result<T> finish(Result<T> r) {
    op_.reset();
    return r;
  }

  std::shared_ptr<PortCore> core_;
  std::optional<rt::Future<Result<T>>> op_;
  rt::Notified closed_;
  std::optional<uint64_t> from_;
  uint64_t opening_ = 0;
  bool started_ = false;
};

template <class T>
UntilClosed<T> PortCore::until_closed(std::shared_ptr<PortCore> self, rt::Future<Result<T>> op,
                                      std::optional<uint64_t> opening) {
  return UntilClosed<T>(std::move(self), std::move(op), opening);
}

template <class T>
Result<T> PortCore::ended(uint64_t opening, Result<T> result) {
  if (result.ok()) return result;
  if (port::is_device_gone(result.error())) close_gone(opening, result.error());
  // The operation itself found the port closed before the race saw it.
  if (result.error().kind() == SerialError::Kind::PortNotOpen) return closed_error(opening);
  return result;
}

}  // namespace tambrelon
