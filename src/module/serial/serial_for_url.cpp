/*
 * Makes a serial object of the given class from a device name or URL. The scheme is checked first,
 * then the object is built without a port, given its name through the `port` attribute, and opened
 * unless the caller asked otherwise. A failure at one of these steps drops the object and leaves
 * the exception pending.
 */
#include <string_view>

#include "py/extract.h"
#include "py/raise.h"
#include "module/serial/serial_base.h"

namespace tambrelon::serial {

using py::Ref;

namespace {

// Only device names and loop:// reach the class; any other scheme is named
// in the error, lower-cased, as the user would look it up.
bool check_scheme(PyObject* url) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(url, &size);
  if (!utf8) return false;
  // A plain str copy, so that a str subclass with its own `lower` cannot change the check.
  Ref copy = Ref::steal(PyUnicode_FromStringAndSize(utf8, size));
  Ref lower = copy ? Ref::steal(PyObject_CallMethod(copy.get(), "lower", nullptr)) : Ref();
  if (!lower) return false;
  const char* text = PyUnicode_AsUTF8AndSize(lower.get(), &size);
  if (!text) return false;
  std::string_view lowered(text, size_t(size));
  size_t at = lowered.find("://");
  if (at == std::string_view::npos || lowered.substr(0, at) == "loop") return true;
  Ref scheme = Ref::steal(PyUnicode_FromStringAndSize(text, Py_ssize_t(at)));
  Ref shown = scheme ? Ref::steal(PyObject_Repr(scheme.get())) : Ref();
  const char* shown_text = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
  if (!shown_text) return false;
  return py::raise(PyExc_ValueError, std::string("invalid URL, protocol ") + shown_text + " not known"), false;
}

}  // namespace

Ref for_url(PyObject* cls, PyObject* url, PyObject* args, bool do_not_open, PyObject* kwargs) {
  if (PyUnicode_Check(url) && !check_scheme(url)) return py::raised;
  // Made closed, so that the name is set through the class's own setter.
  Py_ssize_t rest = PyTuple_GET_SIZE(args);
  Ref call_args = Ref::steal(PyTuple_New(rest + 1));
  if (!call_args) return py::raised;
  // PyTuple_SET_ITEM takes over the reference it is given, hence release() here and Py_NewRef
  // below.
  PyTuple_SET_ITEM(call_args.get(), 0, py::none().release());
  for (Py_ssize_t i = 0; i < rest; ++i) PyTuple_SET_ITEM(call_args.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
  Ref object = Ref::steal(PyObject_Call(cls, call_args.get(), kwargs));
  if (!object) return py::raised;
  if (PyObject_SetAttrString(object.get(), "port", url) < 0) return py::raised;
  if (!do_not_open) {
    Ref opened = Ref::steal(PyObject_CallMethod(object.get(), "open", nullptr));
    if (!opened) return py::raised;
  }
  return object;
}

constexpr py::Param for_url_params[] = {{"url", py::required}, {"do_not_open", py::keyword_only}};
constexpr py::Signature for_url_signature{nullptr, "serial_for_url", for_url_params, py::varargs | py::varkw};

Ref for_url_of(Ref cls, const py::Args& args) {
  auto do_not_open = args.convert_or(1, false, py::truth);
  // An empty `cls` means that making the class failed and its exception is already set.
  if (!cls || !do_not_open) return py::raised;
  return for_url(cls.get(), args[0], args.rest(), *do_not_open, args.rest_keywords());
}

}  // namespace tambrelon::serial
