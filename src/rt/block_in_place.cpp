/*
 * Keeps the io_context served while a worker blocks. The constructor clears tl_worker and starts a
 * detached helper that runs the context in short slices. The destructor sets the shared stop flag
 * and restores tl_worker without joining.
 */
#include "rt/block_in_place.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "rt/handle.h"
#include "rt/thread_name.h"

namespace tambrelon::rt {

using detail::Core;
using detail::name_this_thread;
using detail::tl_worker;

namespace {

constexpr auto kHelperCheck = std::chrono::milliseconds(5);

void run_helper(std::shared_ptr<Core> core, std::shared_ptr<std::atomic<bool>> stop) {
  name_this_thread();
  tl_worker = core.get();
  {
    EnterGuard enter{Handle(core)};
    while (!stop->load(std::memory_order_acquire) && !core->io.stopped()) core->io.run_one_for(kHelperCheck);
  }
  core->helper_exited();
}

}  // namespace

InPlace::InPlace() {
  Core* core = tl_worker;
  if (!core) return;
  worker_of_ = std::exchange(tl_worker, nullptr);
  budget_.emplace();
  helper_stop_ = std::make_shared<std::atomic<bool>>(false);
  // Counted before the thread exists, so wait_for_helpers() cannot see zero while the helper is
  // starting; a failed start takes the count back.
  core->helper_started();
  try {
    std::thread(run_helper, core->shared_from_this(), helper_stop_).detach();
  } catch (const std::system_error&) {
    core->helper_exited();
  }
}

InPlace::~InPlace() {
  if (!worker_of_) return;
  helper_stop_->store(true, std::memory_order_release);
  tl_worker = worker_of_;
}

}  // namespace tambrelon::rt
