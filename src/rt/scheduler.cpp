#include "rt/scheduler.h"

#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "rt/thread_name.h"

namespace tambrelon::rt {
namespace {
std::atomic<void (*)() noexcept> g_worker_start{nullptr};

int os_error_of(const std::error_code& ec) {
  // Asio reports the OS's errors in a category of its own.
  bool os = ec.category() == std::system_category() || ec.category() == std::generic_category() ||
            ec.category() == asio::system_category();
  return os ? ec.value() : 0;
}
}  // namespace

std::string StartError::display() const {
  if (os_error == 0) return description;
  return description + " (os error " + std::to_string(os_error) + ")";
}

void Scheduler::on_each_worker_start(void (*hook)() noexcept) noexcept {
  g_worker_start.store(hook, std::memory_order_release);
}

SchedulerStart Scheduler::create() {
  return create_with([](std::function<void()> body) { return std::thread(std::move(body)); });
}

SchedulerStart Scheduler::create_with(ThreadStart start) {
  std::unique_ptr<Scheduler> s(new Scheduler(std::make_shared<detail::Core>()));
  auto core = s->handle_.core();
  // Asio makes its reactor (the epoll or kqueue descriptor, its interrupter)
  // at the first timer or descriptor. Making one of each here puts that
  // failure into the start, reported once, rather than into whichever
  // operation comes first; later timers and registrations need no new
  // descriptor of the reactor's.
  try {
    asio::steady_timer timer(core->io);
    asio::posix::stream_descriptor descriptor(core->io);
  } catch (const std::system_error& e) {
    return StartError{e.code().message(), os_error_of(e.code())};
  }
  // Each worker names itself (the only portable way) and runs the start
  // hook; the start waits for that, so that once it returns every runtime
  // thread bears the name and has run the hook.
  struct Named {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };
  auto named = std::make_shared<Named>();
  for (int i = 0; i < kWorkers; ++i) {
    try {
      s->workers_.push_back(start([core, named, hook = g_worker_start.load(std::memory_order_acquire)] {
        detail::name_this_thread();
        if (hook) hook();
        {
          std::lock_guard lock(named->mu);
          ++named->count;
        }
        named->cv.notify_all();
        detail::tl_worker = core.get();
        detail::tl_is_worker_proper = true;
        EnterGuard enter{Handle(core)};
        core->io.run();
      }));
    } catch (const std::system_error& e) {
      // The destructor stops and joins whatever did start.
      return StartError{e.code().message(), os_error_of(e.code())};
    }
  }
  std::unique_lock lock(named->mu);
  named->cv.wait(lock, [&] { return named->count == kWorkers; });
  return s;
}

Scheduler::Scheduler(std::shared_ptr<detail::Core> core)
    : handle_(std::move(core)), work_(asio::make_work_guard(handle_.io_context())) {}

Scheduler::~Scheduler() {
  auto& core = *handle_.core();
  core.pool.shutdown();
  stop_workers();
  core.drop_live_tasks();
  core.cancel_idle_timers();
  core.io.restart();
  core.io.poll();
}

void Scheduler::stop_workers() {
  auto& core = *handle_.core();
  core.closed.store(true, std::memory_order_release);
  core.wait_for_helpers();
  work_.reset();
  core.io.stop();
  for (auto& w : workers_) w.join();
}

}  // namespace tambrelon::rt
