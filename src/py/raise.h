// Setting Python errors, notes, and the boundary that keeps C++ exceptions
// out of the interpreter.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "py/ref.h"
#include "py/result.h"

namespace tambrelon::py {

// Sets `type` with `message`; returns the failure marker so that callers can
// write `return raise(...)` whatever they return.
Raised raise(PyObject* type, std::string_view message);

// Raises `object`: an exception instance as itself, an exception class by
// calling it, anything else as TypeError, the interpreter's own rule.
Raised raise_object(PyObject* object);

// Adds `note` to the pending exception with its add_note. Should that fail,
// the original exception stays pending, without the note.
void add_note(std::string_view note);

// Takes the pending exception (null if none) and clears the indicator.
inline Ref take_error() noexcept { return Ref::steal(PyErr_GetRaisedException()); }
// Makes `error` pending again.
inline void restore_error(Ref error) noexcept { PyErr_SetRaisedException(error.release()); }

// The class that every C++ exception escaping a callable becomes. It derives
// from BaseException: a fault of ours is not something an `except Exception`
// should swallow.
Ref internal_error_type();
Raised raise_internal(std::string_view what);

// The repr of the type name of `object` ("?" if it has none); never fails.
std::string type_name(PyObject* object);
std::string type_qualname(PyObject* object);

namespace detail {
void raise_current_exception() noexcept;
}

// Runs `body` and turns any C++ exception into the internal error. The
// failure value is the C API's for the return type: null or -1.
template <class Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
  using R = decltype(body());
  try {
    return body();
  } catch (...) {
    detail::raise_current_exception();
    if constexpr (std::is_pointer_v<R>)
      return nullptr;
    else
      return R(-1);
  }
}

}  // namespace tambrelon::py
