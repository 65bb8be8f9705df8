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

// The Python result of an operation that finished on this thread; bytes
// that did not become one go to `undelivered`.
Ref deliver(const Result<Outcome>& finished, const Undelivered& undelivered) {
  Ref value = converted(finished);
  if (!value && finished.ok() && undelivered) {
    Ref error = py::take_error();
    py::detached([&] { undelivered(finished.value()); });
    py::restore_error(std::move(error));
  }
  return value;
}

}  // namespace

bool Blocking::runtime_or_raise() {
  Result<const rt::Handle*> usable = runtime::usable();
  if (!usable) {
    raise(std::move(usable).error());
    return false;
  }
  runtime_ = usable.value();
  return true;
}

void Blocking::drive(Operation op) {
  op_.emplace(std::move(op));
  in_place_.emplace();
  rt::EnterGuard entered(*runtime_);
  finished_ = rt::block_on_for(*op_, kInlineSlice);
}

Ref Blocking::result(const Undelivered& undelivered) && {
  if (finished_) {
    op_.reset();  // gone before anyone sees the result
    return deliver(*finished_, undelivered);
  }
  Result<OpFuture::Spawned> spawned = OpFuture::spawn(std::move(*op_));
  if (!spawned) return raise(std::move(spawned).error());
  return OpFuture::block(spawned.value().future, undelivered, &spawned.value().attended);
}

Ref run(Operation op, const Undelivered& undelivered) {
  Blocking call;
  if (!call.runtime_or_raise()) return py::raised;  // op goes unpolled
  py::detached([&] { call.drive(std::move(op)); });
  return std::move(call).result(undelivered);
}

}  // namespace tambrelon::future
