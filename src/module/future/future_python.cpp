/*
 * Fetches asyncio and contextvars attributes through cached and, for the functions among them,
 * calls the fetched object anew on every request. A lookup that fails gives an empty Ref, which
 * call and raise_invalid_state test for before they use it.
 */
#include "module/future/future_python.h"

#include "py/module.h"
#include "py/once.h"
#include "py/raise.h"

namespace tambrelon {

using py::Ref;

namespace {

// Each Module and Name pair instantiates its own function and so its own cell. The names are
// constexpr arrays because a string literal can't be a template argument.
template <const char* Module, const char* Name>
Ref cached() {
  static py::OnceCell cell;
  return cell.get_or_init([] { return py::import_attribute(Module, Name); });
}

constexpr char kAsyncio[] = "asyncio";
constexpr char kContextvars[] = "contextvars";
constexpr char kCancelledError[] = "CancelledError";
constexpr char kInvalidStateError[] = "InvalidStateError";
constexpr char kGetRunningLoop[] = "get_running_loop";
constexpr char kRunningLoop[] = "_get_running_loop";
constexpr char kCopyContext[] = "copy_context";

Ref call(Ref fn) { return fn ? Ref::steal(PyObject_CallNoArgs(fn.get())) : Ref(); }

}  // namespace

Ref asyncio_cancelled_error() { return cached<kAsyncio, kCancelledError>(); }

py::Raised raise_invalid_state(std::string_view message) {
  Ref type = cached<kAsyncio, kInvalidStateError>();
  if (type) py::raise(type.get(), message);
  return py::raised;
}

Ref get_running_loop() { return call(cached<kAsyncio, kGetRunningLoop>()); }
Ref running_loop_or_none() { return call(cached<kAsyncio, kRunningLoop>()); }
Ref copy_context() { return call(cached<kContextvars, kCopyContext>()); }

}  // namespace tambrelon
