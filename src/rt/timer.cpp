#include "rt/timer.h"

#include <asio/steady_timer.hpp>
#include <cerrno>
#include <mutex>
#include <new>
#include <stdexcept>

#include "rt/budget.h"

namespace tambrelon::rt {

struct Sleep::State {
  State(const Handle& h, Clock::time_point deadline) : handle(h), timer(h.io_context(), deadline) {}

  Handle handle;  // keeps the io_context alive as long as the timer
  std::mutex mu;
  asio::steady_timer timer;
  bool fired = false;
  std::optional<Waker> waker;
};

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
  std::optional<Waker> drop;
  {
    std::lock_guard lock(state_->mu);
    state_->timer.cancel();
    drop = std::move(state_->waker);
  }
  state_.reset();
}

Poll<std::error_code> Sleep::poll(Context& cx) {
  if (!coop::poll_proceed(cx)) return Pending;
  if (Clock::now() >= deadline_) return std::error_code{};
  if (state_) {
    std::lock_guard lock(state_->mu);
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
  auto s = std::make_shared<State>(*handle_, deadline_);
  std::lock_guard lock(s->mu);
  s->waker = cx.waker();
  s->timer.async_wait([s](const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    std::optional<Waker> w;
    {
      std::lock_guard lock(s->mu);
      s->fired = true;
      w = std::move(s->waker);
      s->waker.reset();
    }
    if (w) {
      detail::InCompletion completing;
      w->wake();
    }
  });
  state_ = std::move(s);
}

}  // namespace tambrelon::rt
