// The pool of blocking threads behind spawn_blocking.
//
// Threads are made on demand: a job that finds no idle thread starts one
// (named "tambrelon"); a thread idle for the keep-alive time exits. A queued
// job always runs, whoever dropped interest in its result: the flush drain of
// a closed port relies on it.
//
// Corner cases:
// - A thread that cannot be created leaves the job to the threads already
//   there; with none at all, submit() gives the creation error back and the
//   job is not queued.
// - shutdown() lets the threads finish every queued job, then waits for them
//   to exit. Jobs submitted afterwards are refused.
// - The threads are detached and hold the pool's state, so a pool dropped
//   while a thread is still on its way out is safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tambrelon::rt::detail {

class BlockingPool {
 public:
  explicit BlockingPool(std::chrono::milliseconds keep_alive = std::chrono::seconds(5));
  ~BlockingPool();  // shutdown()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; the error text when no thread could run it.
  std::optional<std::string> submit(std::function<void()> job);
  void shutdown();

  // Threads alive right now (idle ones included).
  int threads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tambrelon::rt::detail
