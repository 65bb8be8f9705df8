#include "py/attach.h"

#include <atomic>

namespace tambrelon::py {

namespace {
std::atomic<bool (*)() noexcept> g_lives_for_the_process{nullptr};

enum class Kept : unsigned char { unasked, yes, no };
// Trivially destructible on purpose: a thread-local with a destructor would
// pin the library in memory until every thread that touched it has exited.
thread_local Kept tl_kept = Kept::unasked;
}  // namespace

void keep_thread_states_on(bool (*lives_for_the_process)() noexcept) noexcept {
  g_lives_for_the_process.store(lives_for_the_process, std::memory_order_release);
}

void detail::keep_thread_state() noexcept {
  if (tl_kept != Kept::unasked) return;
  auto* lives = g_lives_for_the_process.load(std::memory_order_acquire);
  if (!lives) return;  // asked again once the module has said
  if (!lives()) {
    tl_kept = Kept::no;
    return;
  }
  // The outer level: it makes this thread's state and binds it to the
  // thread; detaching at once leaves the state for every later Ensure.
  (void)PyGILState_Ensure();
  (void)PyEval_SaveThread();
  tl_kept = Kept::yes;
}

}  // namespace tambrelon::py
