/*
 * Creates three exception classes lazily, each kept in its own static cell. The initialisers of
 * the two derived classes call serial_exception() for their base, so asking for either one first
 * creates the base as well.
 */
#include "module/exceptions.h"

#include <string>

#include "py/once.h"
#include "py/raise.h"

namespace tambrelon {

namespace {

py::Ref new_exception(const char* name, PyObject* base) {
  // A null base means that creating the base class raised; that error is still pending and goes on
  // to the caller.
  if (!base) return py::raised;
  py::Ref type = py::Ref::steal(PyErr_NewException(name, base, nullptr));
  if (type) return type;
  // Only memory exhaustion gets here; say what we were doing.
  py::Ref cause = py::take_error();
  py::Ref text = cause ? py::Ref::steal(PyObject_Str(cause.get())) : py::Ref();
  // detail points into text's own UTF-8 buffer, so text must live until the message is built.
  const char* detail = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (!detail) PyErr_Clear();
  return py::raise_internal(std::string("Failed to initialize new exception type.") +
                            (detail ? std::string(" ") + detail : std::string()));
}

}  // namespace

py::Ref serial_exception() {
  static py::OnceCell cell;
  return cell.get_or_init([] { return new_exception("tambrelon.SerialException", PyExc_OSError); });
}

py::Ref serial_timeout_exception() {
  static py::OnceCell cell;
  return cell.get_or_init(
      [] { return new_exception("tambrelon.SerialTimeoutException", serial_exception().get()); });
}

py::Ref port_not_open_error() {
  static py::OnceCell cell;
  return cell.get_or_init(
      [] { return new_exception("tambrelon.PortNotOpenError", serial_exception().get()); });
}

}  // namespace tambrelon
