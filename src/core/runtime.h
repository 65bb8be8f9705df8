// The process-wide runtime.
//
// Started by the first call that needs it (opening a device, a blocking I/O
// call, starting a future-returning operation), never at import and never by
// a loopback port; kept until the process exits, never shut down. A failure
// to start is stored and handed, as a copy, to every later caller: the start
// is never retried. In a child made by fork() after the start, every call
// fails with SerialError::Forked (the workers did not survive the fork).
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "core/errors.h"
#include "rt/handle.h"
#include "rt/scheduler.h"

namespace tambrelon::runtime {

struct Owned {
  std::unique_ptr<rt::Scheduler> runtime;
  uint32_t pid;
};

using Started = std::variant<Owned, SerialError>;

// Builds a runtime; `create` makes the scheduler (a seam for tests).
Started start(rt::SchedulerStart (*create)() = &rt::Scheduler::create);

// The process-wide runtime, starting it at the first call.
Result<rt::Handle> runtime();
// The same start and checks, answering the runtime's own handle, which
// lasts as long as the process: for a caller that only enters its context,
// no copy (copying one costs two atomic updates of its count).
Result<const rt::Handle*> usable();

// Whether the process-wide runtime has been started (for the tests that
// check nothing starts it too early).
bool started() noexcept;

}  // namespace tambrelon::runtime
