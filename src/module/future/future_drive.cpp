// The blocking call shared by the Serial methods: most operations finish
// within the inline slice on the calling thread, with no task and no thread
// switch; a longer one moves, progress and all, onto the runtime, and the
// caller waits in slices that stay interruptible by signals.
#include <chrono>

#include "module/convert.h"
#include "module/future/future.h"
#include "py/detach.h"
#include "py/raise.h"
#include "rt/block_in_place.h"
#include "rt/block_on.h"
#include "core/runtime.h"

namespace tambrelon::future {

using py::Ref;

namespace {
constexpr auto kInlineSlice = std::chrono::milliseconds(50);

Ref converted(const Result<Outcome>& r) {
  if (!r) return raise(r.error());
  return r.value().to_py();
}
}  // namespace

Ref deliver(const Result<Outcome>& finished, const Undelivered& undelivered) {
  Ref value = converted(finished);
  if (!value && finished.ok() && undelivered) {
    Ref error = py::take_error();
    py::detached([&] { undelivered(finished.value()); });
    py::restore_error(std::move(error));
  }
  return value;
}

bool runtime_or_raise() {
  Result<void> usable = runtime::usable();
  if (usable) return true;
  raise(std::move(usable).error());
  return false;
}

Ref drive(Operation op, const Undelivered& undelivered) {
  Result<rt::Handle> handle = runtime::runtime();
  if (!handle) return raise(std::move(handle).error());  // op goes unpolled
  std::optional<Result<Outcome>> finished = py::detached([&] {
    rt::EnterGuard entered(handle.value());
    return rt::block_on_for(op, kInlineSlice);
  });
  if (finished) {
    op.reset();
    return deliver(*finished, undelivered);
  }
  Result<OpFuture::Spawned> spawned = OpFuture::spawn(std::move(op));
  if (!spawned) return raise(std::move(spawned).error());
  return OpFuture::block(spawned.value().future, undelivered, &spawned.value().attended);
}

Ref run(Operation op, const Undelivered& undelivered) {
  return rt::block_in_place([&] { return drive(std::move(op), undelivered); });
}

}  // namespace tambrelon::future
