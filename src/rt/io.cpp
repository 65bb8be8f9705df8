#include "rt/io.h"

#include <poll.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <mutex>
#include <new>
#include <optional>

#include "rt/budget.h"
#include "rt/parker.h"

namespace tambrelon::rt {
namespace {

enum Dir { kRead = 0, kWrite = 1 };

short events_of(Dir d) { return d == kRead ? POLLIN : POLLOUT; }

}  // namespace

struct AsyncFd::State {
  State(const Handle& h) : handle(h), sd(h.io_context()) {}

  struct Direction {
    bool ready = true;
    bool armed = false;
    std::optional<Waker> waker;
  };

  Handle handle;  // keeps the reactor alive as long as the registration
  std::mutex mu;
  asio::posix::stream_descriptor sd;
  int fd;
  // In the reactor's set only while a wait is armed: an edge-triggered
  // registration kept for the fd's whole life wakes a worker at every
  // arrival of data, even while the reader is busy reading and nobody
  // waits, and that costs a bulk transfer about a fifth of its speed.
  bool registered = false;
  Direction dirs[2];
  bool released = false;

  // Joins the reactor's set; false when the reactor refuses the fd.
  bool enter_reactor(std::error_code& ec) {
    if (!registered) {
      sd.assign(fd, ec);
      registered = !ec;
    }
    return registered;
  }

  // Leaves the reactor's set once no wait is armed (the fd stays open).
  void leave_reactor_if_idle() {
    if (registered && !dirs[kRead].armed && !dirs[kWrite].armed) {
      sd.release();
      registered = false;
    }
  }

  static void on_wait(const std::shared_ptr<State>& s, Dir d, const std::error_code& ec) {
    std::optional<Waker> w;
    {
      std::lock_guard lock(s->mu);
      auto& dir = s->dirs[d];
      dir.armed = false;
      if (s->released || ec == asio::error::operation_aborted) return;
      s->leave_reactor_if_idle();
      dir.ready = true;
      w = std::move(dir.waker);
      dir.waker.reset();
    }
    if (w) {
      detail::InCompletion completing;
      w->wake();
    }
  }
};

namespace {

bool ready_now(int fd, Dir d) {
  pollfd p{fd, events_of(d), 0};
  int n;
  do n = ::poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  return n != 0;  // an error of poll(2) itself: let the attempt find out
}

// Stores the waker and makes sure a wait is armed. Answers 0 when the wait
// is armed and the fd still not ready, kReadyNow when it turns out to be
// ready after all, or the errno of a registration the reactor refused
// (ENOMEM, ENOSPC): nothing would ever wake a caller left pending then.
constexpr int kReadyNow = -1;

int arm(const std::shared_ptr<AsyncFd::State>& s, int fd, Dir d, const Waker& waker) {
  auto& dir = s->dirs[d];
  register_waker(dir.waker, waker);
  if (!dir.armed) {
    try {
      std::error_code ec;
      if (!s->enter_reactor(ec)) return ec.value();
      s->sd.async_wait(d == kRead ? asio::posix::descriptor_base::wait_read
                                  : asio::posix::descriptor_base::wait_write,
                       [s, d](const std::error_code& ec) { AsyncFd::State::on_wait(s, d, ec); });
      dir.armed = true;
    } catch (const std::bad_alloc&) {
      s->leave_reactor_if_idle();
      return ENOMEM;
    }
  }
  return ready_now(fd, d) ? kReadyNow : 0;
}

// Under block_on: the polling thread's own park waits on the fd. Its poll(2)
// is level-triggered, so nothing is lost between our check and the park. A
// wait the reactor already has armed gets this waker too, so that its
// completion is not spent on a task that gave up.
void wait_in_park(const std::shared_ptr<AsyncFd::State>& s, int fd, Dir d, Context& cx) {
  auto& dir = s->dirs[d];
  if (dir.armed) register_waker(dir.waker, cx.waker());
  cx.parker()->wait_fd(fd, events_of(d));
}

// Ready with 0, or with the errno of a failed registration.
Poll<int> poll_ready(const std::shared_ptr<AsyncFd::State>& s, int fd, Dir d, Context& cx) {
  std::lock_guard lock(s->mu);
  auto& dir = s->dirs[d];
  if (dir.ready) return 0;
  if (cx.parker()) {
    if (ready_now(fd, d)) {
      dir.ready = true;
      return 0;
    }
    wait_in_park(s, fd, d, cx);
    return Pending;
  }
  int armed = arm(s, fd, d, cx.waker());
  if (armed == 0) return Pending;
  if (armed == kReadyNow) {
    dir.ready = true;
    return 0;
  }
  return armed;
}

void clear_ready(const std::shared_ptr<AsyncFd::State>& s, Dir d) {
  std::lock_guard lock(s->mu);
  s->dirs[d].ready = false;
}

// The I/O call, again after an interrupted one.
template <class Io>
ssize_t retrying(Io& io) {
  ssize_t n;
  do n = io();
  while (n < 0 && errno == EINTR);
  return n;
}

// One attempt of `io` when ready; on EAGAIN readiness is cleared and one more
// attempt made only if the recheck in arming saw the fd ready. Under block_on
// the parker waits on the fd instead of the reactor.
template <class Io>
Poll<IoResult> attempt(const std::shared_ptr<AsyncFd::State>& s, int fd, Dir d, Context& cx, Io io) {
  if (!coop::poll_proceed(cx)) return Pending;
  if (cx.parker()) {
    // Under block_on the attempt itself is the check: after a park it is
    // most likely the fd that woke us, and any other wake costs one EAGAIN.
    ssize_t n = retrying(io);
    if (n >= 0) return IoResult{static_cast<std::size_t>(n), 0};
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IoResult{0, errno};
    std::lock_guard lock(s->mu);
    s->dirs[d].ready = false;
    wait_in_park(s, fd, d, cx);
    return Pending;
  }
  for (int tries = 0; tries < 2; ++tries) {
    auto ready = poll_ready(s, fd, d, cx);
    if (ready.is_pending()) return Pending;
    if (ready.value() != 0) return IoResult{0, ready.value()};
    ssize_t n = retrying(io);
    if (n >= 0) return IoResult{static_cast<std::size_t>(n), 0};
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IoResult{0, errno};
    clear_ready(s, d);
  }
  // The fd said ready twice but would still block: wait for the reactor.
  std::lock_guard lock(s->mu);
  auto& dir = s->dirs[d];
  register_waker(dir.waker, cx.waker());
  if (!dir.armed) {
    if (int armed = arm(s, fd, d, cx.waker()); armed > 0) return IoResult{0, armed};
  }
  return Pending;
}

}  // namespace

AsyncFdOpen AsyncFd::open(const Handle& h, int fd) {
  try {
    auto s = std::make_shared<State>(h);
    s->fd = fd;
    // Asked once here, so that an fd the reactor cannot watch fails the open.
    std::error_code ec;
    if (!s->enter_reactor(ec)) return ec;
    s->leave_reactor_if_idle();
    return AsyncFd(fd, std::move(s));
  } catch (const std::system_error& e) {
    return e.code();
  } catch (const std::bad_alloc&) {
    return std::error_code(ENOMEM, std::generic_category());
  }
}

AsyncFd& AsyncFd::operator=(AsyncFd&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    state_ = std::move(o.state_);
  }
  return *this;
}

AsyncFd::~AsyncFd() { release(); }

void AsyncFd::release() noexcept {
  if (!state_) return;
  std::optional<Waker> drop[2];
  {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    // Gives the fd back unclosed; an armed wait completes as aborted.
    if (state_->registered) state_->sd.release();
    state_->registered = false;
    for (int d = 0; d < 2; ++d) drop[d] = std::move(state_->dirs[d].waker);
  }
  state_.reset();
}

Poll<int> AsyncFd::poll_read_ready(Context& cx) { return poll_ready(state_, fd_, kRead, cx); }
Poll<int> AsyncFd::poll_write_ready(Context& cx) { return poll_ready(state_, fd_, kWrite, cx); }
void AsyncFd::clear_read_ready() { clear_ready(state_, kRead); }
void AsyncFd::clear_write_ready() { clear_ready(state_, kWrite); }

Poll<IoResult> AsyncFd::poll_read(Context& cx, std::span<std::byte> buf) {
  return attempt(state_, fd_, kRead, cx, [&] { return ::read(fd_, buf.data(), buf.size()); });
}

Poll<IoResult> AsyncFd::poll_write(Context& cx, std::span<const std::byte> data) {
  return attempt(state_, fd_, kWrite, cx, [&] { return ::write(fd_, data.data(), data.size()); });
}

}  // namespace tambrelon::rt
