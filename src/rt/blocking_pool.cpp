/*
 * Runs queued jobs on detached threads that share the pool's State. submit() queues a job under
 * the mutex, first starting a thread if the idle ones are spoken for. worker() takes jobs in order
 * and exits after an idle keep-alive or once closed, and shutdown() waits for the thread count to
 * reach zero.
 */
#include "rt/blocking_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "rt/thread_name.h"

namespace tambrelon::rt::detail {

struct BlockingPool::State {
  explicit State(std::chrono::milliseconds k) : keep_alive(k) {}
  const std::chrono::milliseconds keep_alive;
  std::mutex mu;
  std::condition_variable work;     // a job was queued, or shutdown
  std::condition_variable drained;  // a thread exited
  std::deque<std::function<void()>> jobs;
  int threads = 0;
  int idle = 0;
  bool closed = false;

  static void worker(std::shared_ptr<State> s) {
    name_this_thread();
    std::unique_lock lock(s->mu);
    for (;;) {
      if (!s->jobs.empty()) {
        auto job = std::move(s->jobs.front());
        s->jobs.pop_front();
        lock.unlock();
        job();  // wrapped by the caller; never throws
        // Destroys the job's captures before relocking, so a destructor that calls into the pool
        // does not deadlock.
        job = nullptr;
        lock.lock();
        continue;
      }
      // Tested only with the queue empty, so jobs queued before shutdown still run.
      if (s->closed) break;
      ++s->idle;
      bool woke = s->work.wait_for(lock, s->keep_alive, [&] { return !s->jobs.empty() || s->closed; });
      --s->idle;
      if (!woke) break;  // lingered long enough
    }
    --s->threads;
    s->drained.notify_all();
  }
};

BlockingPool::BlockingPool(std::chrono::milliseconds keep_alive)
    : state_(std::make_shared<State>(keep_alive)) {}

BlockingPool::~BlockingPool() { shutdown(); }

std::optional<std::string> BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(state_->mu);
  if (state_->closed) return "the blocking pool is shut down";
  // Jobs already queued count against the idle threads that will take them.
  bool need_thread = state_->idle <= static_cast<int>(state_->jobs.size());
  // With one idle thread and one job queued, 1 <= 1 starts another; with two idle, 2 <= 1 is false
  // and notify_one is enough.
  if (need_thread) {
    try {
      std::thread(State::worker, state_).detach();
      // The new thread first waits for the mutex held here, so it cannot decrement the count
      // before this.
      ++state_->threads;
    } catch (const std::system_error& e) {
      if (state_->threads == 0) return e.what();
    }
  }
  state_->jobs.push_back(std::move(job));
  lock.unlock();
  state_->work.notify_one();
  return std::nullopt;
}

void BlockingPool::shutdown() {
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  state_->work.notify_all();
  state_->drained.wait(lock, [&] { return state_->threads == 0; });
}

int BlockingPool::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

}  // namespace tambrelon::rt::detail
