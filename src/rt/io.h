// Readiness of a non-blocking fd, driven optimistically.
//
// AsyncFd watches an fd it does not own through the scheduler's reactor and
// gives it back on destruction (the fd is never closed here). The fd is in
// the reactor's set only while a wait is armed, so data arriving while the
// reader is busy reading wakes no worker. A fresh AsyncFd counts as ready
// both ways, so the first read or write is tried at once: a read that finds
// data waiting involves no other thread.
//
// Protocol, per direction: poll_*_ready says ready while the direction is
// marked ready. After an attempt answered EAGAIN the caller clears the mark;
// the next poll then stores the waker and arms one reactor wait, whose
// completion marks the direction ready again and wakes that waker. The waker
// of the latest poll is the one woken. A poll under block_on (a Context that
// carries the thread's parker) arms nothing: it asks that parker to wait on
// the fd, and the next poll learns from the parker whether the fd was ready;
// once the operation is polled elsewhere (a task) the reactor is armed.
//
// poll_read / poll_write wrap one attempt: a read(2) or write(2) when ready,
// retried on EINTR; on EAGAIN they clear readiness and go pending with the
// waker stored. They answer the byte count or the errno, a failure to join
// the reactor's set (ENOMEM) included: that ends the attempt, since no wait
// could wake it.
//
// Corner cases:
// - The reactor is edge-triggered and its wait does not look at the fd
//   first, so an edge that came between our EAGAIN and the arming would be
//   lost; arming therefore rechecks the fd with a zero-timeout poll(2).
// - A wait that ends in error marks the direction ready: the next attempt
//   meets the error itself and reports its errno.
// - Polls may come from any thread (the first on a caller's thread, later
//   ones on workers); the state is shared with the reactor's completion
//   handler, so destroying the AsyncFd while a wait is armed is safe.
// - Each attempt takes a unit of the task's cooperative budget.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <system_error>
#include <variant>

#include "rt/handle.h"
#include "rt/waker.h"

namespace tambrelon::rt {

struct IoResult {
  std::size_t bytes = 0;
  int error = 0;  // errno; 0 when `bytes` holds the answer
  bool ok() const noexcept { return error == 0; }
};

class AsyncFd;
using AsyncFdOpen = std::variant<AsyncFd, std::error_code>;

class AsyncFd {
 public:
  // Fails when the reactor refuses the fd (a regular file, say).
  static AsyncFdOpen open(const Handle& h, int fd);

  AsyncFd(AsyncFd&&) noexcept = default;
  AsyncFd& operator=(AsyncFd&&) noexcept;
  ~AsyncFd();

  int fd() const noexcept { return fd_; }

  // Ready with 0, or with the errno of a registration the reactor refused.
  Poll<int> poll_read_ready(Context& cx);
  Poll<int> poll_write_ready(Context& cx);
  void clear_read_ready();
  void clear_write_ready();

  Poll<IoResult> poll_read(Context& cx, std::span<std::byte> buf);
  Poll<IoResult> poll_write(Context& cx, std::span<const std::byte> data);

  struct State;

 private:
  AsyncFd(int fd, std::shared_ptr<State> s) noexcept : fd_(fd), state_(std::move(s)) {}
  void release() noexcept;

  int fd_;
  std::shared_ptr<State> state_;
};

}  // namespace tambrelon::rt
