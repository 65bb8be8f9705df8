#include "rt/timer.h"

#include <asio/steady_timer.hpp>
#include <cerrno>
#include <mutex>
#include <new>
#include <stdexcept>

#include "rt/budget.h"

namespace tambrelon::rt {

namespace detail {

// One asio timer, used by one Sleep at a time. While kept for reuse it
// belongs to no Sleep (`in_use` false) and may still be armed.
struct SleepTimer {
  explicit SleepTimer(const Handle& h) : handle(h), timer(h.io_context()) {}

  Handle handle;  // keeps the io_context alive as long as the timer
  std::mutex mu;
  asio::steady_timer timer;
  Sleep::Clock::time_point deadline;  // the current Sleep's
  bool in_use = true;
  bool armed = false;  // a wait is outstanding, until timer.expiry()
  bool fired = false;  // the current Sleep's deadline has passed
  int error = 0;       // moving on to a later deadline failed (ENOMEM)
  std::optional<Waker> waker;
};

}  // namespace detail

namespace {

using detail::SleepTimer;

// How many dropped, still armed timers a scheduler keeps for reuse.
constexpr std::size_t kKeptTimers = 16;

void wait_for_deadline(const std::shared_ptr<SleepTimer>& s);

void on_expiry(const std::shared_ptr<SleepTimer>& s, const std::error_code& ec) {
  std::optional<Waker> w;
  {
    std::lock_guard lock(s->mu);
    s->armed = false;
    if (ec == asio::error::operation_aborted || !s->in_use) return;
    if (Sleep::Clock::now() < s->deadline) {
      // Reused by a Sleep with a later deadline: move on to it.
      try {
        wait_for_deadline(s);
        return;
      } catch (const std::bad_alloc&) {
        s->error = ENOMEM;
      }
    }
    s->fired = true;
    w = std::move(s->waker);
    s->waker.reset();
  }
  if (w) {
    detail::InCompletion completing;
    w->wake();
  }
}

// Under s->mu, with no wait outstanding (so nothing is cancelled).
void wait_for_deadline(const std::shared_ptr<SleepTimer>& s) {
  s->timer.expires_at(s->deadline);
  s->timer.async_wait([s](const std::error_code& ec) { on_expiry(s, ec); });
  s->armed = true;
}

// A kept timer that fires no later than `deadline`, claimed for a Sleep.
std::shared_ptr<SleepTimer> take_kept(detail::Core& core, Sleep::Clock::time_point deadline) {
  std::lock_guard lock(core.idle_timers_mu);
  auto& kept = core.idle_timers;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    std::shared_ptr<SleepTimer> s = *it;
    std::lock_guard timer_lock(s->mu);
    if (s->armed && s->timer.expiry() > deadline) continue;
    s->in_use = true;
    kept.erase(std::next(it).base());
    return s;
  }
  return nullptr;
}

}  // namespace

void detail::Core::cancel_idle_timers() {
  std::vector<std::shared_ptr<SleepTimer>> kept;
  {
    std::lock_guard lock(idle_timers_mu);
    kept.swap(idle_timers);
  }
  for (auto& s : kept) {
    std::lock_guard lock(s->mu);
    s->timer.cancel();
  }
}

Sleep& Sleep::operator=(Sleep&& o) noexcept {
  if (this != &o) {
    cancel();
    handle_ = std::move(o.handle_);
    deadline_ = o.deadline_;
    state_ = std::move(o.state_);
  }
  return *this;
}

Sleep::~Sleep() { cancel(); }

void Sleep::cancel() noexcept {
  if (!state_) return;
  std::shared_ptr<SleepTimer> s = std::move(state_);
  std::optional<Waker> drop;
  {
    std::lock_guard lock(s->mu);
    drop = std::move(s->waker);
    s->waker.reset();
    s->in_use = false;
  }
  auto& core = *s->handle.core();
  {
    std::lock_guard lock(core.idle_timers_mu);
    if (!core.closed.load(std::memory_order_acquire) && core.idle_timers.size() < kKeptTimers) {
      try {
        core.idle_timers.push_back(s);
        return;
      } catch (const std::bad_alloc&) {
      }
    }
  }
  std::lock_guard lock(s->mu);
  s->timer.cancel();
}

Poll<std::error_code> Sleep::poll(Context& cx) {
  if (!coop::poll_proceed(cx)) return Pending;
  if (Clock::now() >= deadline_) return std::error_code{};
  if (state_) {
    std::lock_guard lock(state_->mu);
    if (state_->error) return std::error_code(state_->error, std::generic_category());
    if (state_->fired) return std::error_code{};
    register_waker(state_->waker, cx.waker());
    return Pending;
  }
  if (!handle_) {
    handle_ = Handle::current();
    if (!handle_) throw std::logic_error("a timer was polled outside any scheduler");
  }
  try {
    arm(cx);
  } catch (const std::system_error& e) {
    return e.code();
  } catch (const std::bad_alloc&) {
    return std::error_code(ENOMEM, std::generic_category());
  }
  return Pending;
}

void Sleep::arm(Context& cx) {
  std::shared_ptr<SleepTimer> s = take_kept(*handle_->core(), deadline_);
  if (!s) s = std::make_shared<SleepTimer>(*handle_);
  std::lock_guard lock(s->mu);
  s->deadline = deadline_;
  s->fired = false;
  s->error = 0;
  s->waker = cx.waker();
  // A kept timer still armed fires no later than our deadline and then
  // moves itself on to it.
  if (!s->armed) wait_for_deadline(s);
  state_ = std::move(s);
}

}  // namespace tambrelon::rt
