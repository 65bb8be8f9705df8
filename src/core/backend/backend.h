// The interface to an opened port: a device (NativePort) or the in-memory
// loopback (LoopbackPort).
//
// Contract:
// - The port core calls every operation with its backend mutex held, so a
//   backend never sees two calls at once; each call is short and the polls
//   never block.
// - poll_read appends to the ReadBuf it is given, at data[filled..capacity),
//   and answers Ready(ok) once it has appended what it can; the count is the
//   growth of `filled`, and no growth means end of data. Pending means the
//   waker of the context was stored (replacing an earlier one) and will be
//   woken when data or an error is there.
// - poll_write answers the number of bytes taken, 0 up to the length given,
//   or Pending with the waker stored the same way.
// - Destroying a backend closes the port. A stored waker is dropped then,
//   not woken: the port core wakes its operations through its own close
//   notification.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/errors.h"
#include "rt/waker.h"
#include "core/settings.h"

namespace tambrelon::backend {

// What an OS call gives: a T or the platform's I/O error.
template <class T>
using IoResult = BasicResult<T, IoError>;

// The destination of a read: bytes go at data[filled..capacity).
struct ReadBuf {
  uint8_t* data;
  size_t capacity;
  size_t filled = 0;

  size_t remaining() const noexcept { return capacity - filled; }
  uint8_t* unfilled() const noexcept { return data + filled; }
};

// A duplicate of the device's descriptor that a flush drains and closes on
// a blocking thread; empty for ports with nothing to drain.
class Drain {
 public:
  Drain() noexcept = default;
  explicit Drain(int fd) noexcept : fd_(fd) {}
  Drain(Drain&& other) noexcept : fd_(other.fd_) { other.fd_.reset(); }
  Drain& operator=(Drain&& other) noexcept;
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
  ~Drain();

  bool empty() const noexcept { return !fd_; }
  std::optional<int> fd() const noexcept { return fd_; }
  // Hands the descriptor over to the caller, who closes it; -1 when empty.
  int release() noexcept;

 private:
  std::optional<int> fd_;
};

class Backend {
 public:
  Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  virtual ~Backend();

  virtual rt::Poll<IoResult<rt::Unit>> poll_read(rt::Context& cx, ReadBuf& buf) = 0;
  virtual rt::Poll<IoResult<size_t>> poll_write(rt::Context& cx, std::span<const uint8_t> data) = 0;
  virtual rt::Poll<IoResult<rt::Unit>> poll_flush(rt::Context& cx) = 0;
  virtual rt::Poll<IoResult<rt::Unit>> poll_shutdown(rt::Context& cx) = 0;
  // Writes the first non-empty slice through poll_write.
  virtual rt::Poll<IoResult<size_t>> poll_write_vectored(
      rt::Context& cx, std::span<const std::span<const uint8_t>> slices);
  virtual bool is_write_vectored() const { return false; }

  virtual Result<void> configure(const Settings& settings, bool rts, bool dtr) = 0;
  virtual Result<void> set_rts(bool level) = 0;
  virtual Result<void> set_dtr(bool level) = 0;
  virtual Result<bool> cts() = 0;
  virtual Result<bool> dsr() = 0;
  virtual Result<bool> ri() = 0;
  virtual Result<bool> cd() = 0;
  virtual Result<size_t> in_waiting() = 0;
  virtual Result<size_t> out_waiting() = 0;
  virtual Result<void> clear_buffers(bool input, bool output) = 0;
  virtual Result<void> set_break_state(bool on) = 0;
  virtual std::optional<int32_t> fileno() = 0;
  virtual Result<Drain> drain_handle() = 0;

  // Neither backend can take back bytes it has accepted, so both keep these.
  virtual Result<bool> cancel_write();  // false: nothing cancelled
  virtual size_t detach_write();        // 0: no bytes handed off
};

}  // namespace tambrelon::backend
