#include "rt/parker.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#ifdef __linux__
#include <sys/eventfd.h>
#endif

namespace tambrelon::rt::detail {

Parker::Parker() {
  waits_.reserve(4);
  last_waits_.reserve(4);
  pfds_.reserve(5);
}

Parker::~Parker() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (wake_write_fd_ >= 0 && wake_write_fd_ != wake_fd_) ::close(wake_write_fd_);
}

bool Parker::make_wake_fd() {
  if (wake_fd_ >= 0) return true;
#ifdef __linux__
  wake_fd_ = wake_write_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
#else
  int p[2];
  if (::pipe(p) == 0) {
    for (int fd : p) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    wake_fd_ = p[0];
    wake_write_fd_ = p[1];
  }
#endif
  return wake_fd_ >= 0;
}

void Parker::unpark() {
  switch (state_.exchange(kNotified, std::memory_order_acq_rel)) {
    case kParkedOnCv:
      // Taking the lock orders this wake after the sleeper's check of the state.
      { std::lock_guard lock(mu_); }
      cv_.notify_one();
      break;
    case kParkedOnFds: {
      // The sleeper made the descriptor before it published this state.
      std::uint64_t one = 1;
      ssize_t n;
      do n = ::write(wake_write_fd_, &one, sizeof one);
      while (n < 0 && errno == EINTR);
      // EAGAIN: the descriptor is set already, which is all a wake needs.
      break;
    }
    default:
      break;
  }
}

bool Parker::park(std::optional<Clock::time_point> deadline) {
  // Descriptors only when some leaf waits on one: a thread that never does
  // holds none.
  bool on_fds = !waits_.empty() && make_wake_fd();
  int expected = kEmpty;
  if (!state_.compare_exchange_strong(expected, on_fds ? kParkedOnFds : kParkedOnCv,
                                      std::memory_order_acq_rel)) {
    // Notified: only this thread leaves that state, and wakes fold into one.
    state_.exchange(kEmpty, std::memory_order_acq_rel);
    end_waits();
    return true;
  }
  if (on_fds) return sleep_on_fds(deadline);
  if (!waits_.empty()) return sleep_polling(deadline);
  end_waits();
  return sleep_on_cv(deadline);
}

namespace {

// poll(2)'s timeout for a deadline, rounded up: a park must not end before
// its deadline. At most `cap` ms when cap >= 0.
int timeout_ms(std::optional<Parker::Clock::time_point> deadline, int cap) {
  if (!deadline) return cap;
  auto left = *deadline - Parker::Clock::now();
  if (left <= Parker::Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  if (cap >= 0 && ms > cap) return cap;
  return static_cast<int>(ms);
}

}  // namespace

bool Parker::sleep_on_fds(std::optional<Clock::time_point> deadline) {
  pfds_.clear();
  pfds_.push_back({wake_fd_, POLLIN, 0});
  for (const FdWait& w : waits_) pfds_.push_back({w.fd, w.events, 0});
  int n;
  do n = ::poll(pfds_.data(), static_cast<nfds_t>(pfds_.size()), timeout_ms(deadline, -1));
  while (n < 0 && errno == EINTR);
  bool woken = state_.exchange(kEmpty, std::memory_order_acq_rel) == kNotified;
  if (n > 0 && (pfds_[0].revents & POLLIN)) {
    std::uint64_t value;
    while (::read(wake_fd_, &value, sizeof value) > 0) {
    }
  }
  end_waits();
  // n > 0 without a wake: a waited fd is ready (or the wake descriptor held
  // a stale wake). n < 0: poll itself failed; the caller polls again.
  return woken || n != 0;
}

bool Parker::sleep_polling(std::optional<Clock::time_point> deadline) {
  // No wake descriptor could be made (out of descriptors): watch the fds in
  // short slices and look at the state between them.
  pfds_.clear();
  for (const FdWait& w : waits_) pfds_.push_back({w.fd, w.events, 0});
  end_waits();
  for (;;) {
    int n = ::poll(pfds_.data(), static_cast<nfds_t>(pfds_.size()), timeout_ms(deadline, 1));
    if (state_.load(std::memory_order_acquire) == kNotified || n != 0 ||
        (deadline && Clock::now() >= *deadline))
      return state_.exchange(kEmpty, std::memory_order_acq_rel) == kNotified || n != 0;
  }
}

bool Parker::sleep_on_cv(std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  auto woken = [&] { return state_.load(std::memory_order_acquire) != kParkedOnCv; };
  if (deadline)
    cv_.wait_until(lock, *deadline, woken);
  else
    cv_.wait(lock, woken);
  return state_.exchange(kEmpty, std::memory_order_acq_rel) == kNotified;
}

void Parker::wait_fd(int fd, short events) {
  for (FdWait& w : waits_)
    if (w.fd == fd) {
      w.events |= events;
      return;
    }
  waits_.push_back({fd, events});
}

namespace {

Parker* parker_of(const void* d) { return static_cast<Parker*>(const_cast<void*>(d)); }

const WakerVTable kParkerVTable{
    [](const void* d) -> const void* {
      parker_of(d)->ref();
      return d;
    },
    [](const void* d) {
      parker_of(d)->unpark();
      parker_of(d)->unref();
    },
    [](const void* d) { parker_of(d)->unpark(); },
    [](const void* d) { parker_of(d)->unref(); },
};

}  // namespace

ThreadParker::ThreadParker(Parker* p) noexcept : parker_(p), waker_(p, &kParkerVTable) {}

ThreadParker& ThreadParker::get() {
  thread_local ThreadParker tp(new Parker);
  return tp;
}

}  // namespace tambrelon::rt::detail
