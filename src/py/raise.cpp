/*
 * Python errors are set here and reported through the `raised` marker. A C++ exception caught by
 * guarded passes through raise_current_exception and raise_internal, and ends as an instance of
 * one class, made on first use and kept in a OnceCell.
 */
#include "py/raise.h"

#include <exception>
#include <string>

#include "py/once.h"

namespace tambrelon::py {

Raised raise(PyObject* type, std::string_view message) {
  // If the text cannot be made, for instance from invalid UTF-8, that error is pending instead of
  // `type`.
  if (Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(), Py_ssize_t(message.size()))))
    PyErr_SetObject(type, text.get());
  return raised;
}

Raised raise_object(PyObject* object) {
  if (PyExceptionInstance_Check(object)) {
    // The call takes over a reference, and the caller keeps its own.
    PyErr_SetRaisedException(Py_NewRef(object));
  } else if (PyExceptionClass_Check(object)) {
    // Going round again checks what the call returned: a non-exception ends as TypeError. If the
    // call itself raises, that error stays.
    if (Ref instance = Ref::steal(PyObject_CallNoArgs(object))) return raise_object(instance.get());
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
  return raised;
}

void add_note(std::string_view note) {
  // Taken out first, because add_note must not be called with an exception pending.
  Ref error = take_error();
  if (!error) return;
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(note.data(), Py_ssize_t(note.size())));
  Ref done = text ? Ref::steal(PyObject_CallMethod(error.get(), "add_note", "O", text.get())) : Ref();
  if (!done) PyErr_Clear();
  restore_error(std::move(error));
}

Ref internal_error_type() {
  static OnceCell cell;
  return cell.get_or_init([] {
    return Ref::steal(PyErr_NewException("tambrelon.InternalError", PyExc_BaseException, nullptr));
  });
}

Raised raise_internal(std::string_view what) {
  if (Ref type = internal_error_type()) raise(type.get(), what);
  return raised;
}

namespace {

std::string name_of(PyObject* object, PyObject* (*get)(PyTypeObject*)) {
  Ref name = Ref::steal(get(Py_TYPE(object)));
  Py_ssize_t size = 0;
  const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
  if (!text) {
    // Leaves the indicator clear, so the caller can go on to set its own error.
    PyErr_Clear();
    return "?";
  }
  return std::string(text, size_t(size));
}

}  // namespace

std::string type_name(PyObject* object) { return name_of(object, PyType_GetName); }
std::string type_qualname(PyObject* object) { return name_of(object, PyType_GetQualName); }

namespace detail {

void raise_current_exception() noexcept {
  try {
    // Rethrows the exception being handled, so this may only be called from within a catch block;
    // elsewhere it would terminate the process.
    throw;
  } catch (const std::exception& e) {
    raise_internal(e.what());
  } catch (...) {
    raise_internal("unknown C++ exception");
  }
}

}  // namespace detail
}  // namespace tambrelon::py
