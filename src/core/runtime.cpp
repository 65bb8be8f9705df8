#include "core/runtime.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace tambrelon::runtime {

namespace {
std::atomic<bool> g_started{false};
// Set in the child of a fork, so that the check on every call costs no
// getpid() system call in the parent.
std::atomic<bool> g_forked{false};
}

Started start(rt::SchedulerStart (*create)()) {
  auto made = create();
  if (auto* error = std::get_if<rt::StartError>(&made)) {
    std::optional<int32_t> e;
    if (error->os_error != 0) e = error->os_error;
    return SerialError::io("failed to start the tambrelon runtime: " + error->display(), e);
  }
  return Owned{std::get<0>(std::move(made)), static_cast<uint32_t>(::getpid())};
}

namespace {

const Started& cell() {
  // Made once, by whichever thread comes first (the others wait), and never
  // destroyed: the workers run until the process exits.
  static const Started* const made = [] {
    ::pthread_atfork(nullptr, nullptr, [] { g_forked.store(true, std::memory_order_relaxed); });
    auto* s = new Started(start());
    g_started.store(true, std::memory_order_release);
    return s;
  }();
  return *made;
}

// The started runtime, or why there is none to use here.
Result<const Owned*> owned() {
  if (const auto* o = std::get_if<Owned>(&cell())) {
    if (g_forked.load(std::memory_order_relaxed) && o->pid != static_cast<uint32_t>(::getpid()))
      return SerialError::forked();
    return o;
  }
  return std::get<SerialError>(cell());
}

}  // namespace

Result<rt::Handle> runtime() {
  auto o = owned();
  if (!o) return std::move(o).error();
  return o.value()->runtime->handle();
}

Result<const rt::Handle*> usable() {
  auto o = owned();
  if (!o) return std::move(o).error();
  return &o.value()->runtime->handle();
}

bool started() noexcept { return g_started.load(std::memory_order_acquire); }

}  // namespace tambrelon::runtime
