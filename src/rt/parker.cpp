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
  waits_.reserve(4);
  pfds_.reserve(5);
}

Parker::~Parker() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (wake_write_fd_ >= 0 && wake_write_fd_ != wake_fd_) ::close(wake_write_fd_);
}

void Parker::unpark() {
  if (state_.exchange(kNotified, std::memory_order_acq_rel) == kParked) signal();
}

void Parker::signal() {
  if (wake_fd_ < 0) {
    // Taking the lock orders this wake after the sleeper's check of the state.
    { std::lock_guard lock(mu_); }
    cv_.notify_one();
    return;
  }
  std::uint64_t one = 1;
  ssize_t n;
  do n = ::write(wake_write_fd_, &one, sizeof one);
  while (n < 0 && errno == EINTR);
  // EAGAIN: the descriptor is set already, which is all a wake needs.
}

bool Parker::park(std::optional<Clock::time_point> deadline) {
  int expected = kEmpty;
  if (!state_.compare_exchange_strong(expected, kParked, std::memory_order_acq_rel)) {
    // Notified: only this thread leaves that state, and wakes fold into one.
    state_.exchange(kEmpty, std::memory_order_acq_rel);
    waits_.clear();
    return true;
  }
  return wake_fd_ >= 0 ? sleep(deadline) : sleep_on_cv(deadline);
}

bool Parker::sleep(std::optional<Clock::time_point> deadline) {
  pfds_.clear();
  pfds_.push_back({wake_fd_, POLLIN, 0});
  for (const FdWait& w : waits_) pfds_.push_back({w.fd, w.events, 0});
  int n;
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = *deadline - Clock::now();
      // Rounded up: a park must not end before its deadline.
      timeout = left <= Clock::duration::zero()
                    ? 0
                    : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    n = ::poll(pfds_.data(), static_cast<nfds_t>(pfds_.size()), timeout);
    if (n >= 0 || errno != EINTR) break;
  }
  bool woken = state_.exchange(kEmpty, std::memory_order_acq_rel) == kNotified;
  if (n > 0 && (pfds_[0].revents & POLLIN)) {
    std::uint64_t value;
    while (::read(wake_fd_, &value, sizeof value) > 0) {
    }
  }
  waits_.clear();
  // n > 0 without a wake: a waited fd is ready (or the wake descriptor held
  // a stale wake). n < 0: poll itself failed; the caller polls again.
  return woken || n != 0;
}

bool Parker::sleep_on_cv(std::optional<Clock::time_point> deadline) {
  waits_.clear();
  std::unique_lock lock(mu_);
  auto woken = [&] { return state_.load(std::memory_order_acquire) != kParked; };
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
