/*
 * Builds the Python class Baudrate by calling enum.IntEnum with a list of name and value pairs,
 * one for each standard rate, and keeps it in a once cell.
 */
#include "module/baudrate_enum.h"

#include <string>

#include "py/once.h"

namespace tambrelon::serial {

namespace {

py::Ref make_enum() {
  py::Ref members = py::Ref::steal(PyList_New(0));
  if (!members) return py::raised;
  for (std::uint32_t rate : standard_baudrates) {
    // The rate 9600 gives ("B9600", 9600); the "k" format reads an unsigned long, hence the cast.
    py::Ref pair = py::Ref::steal(Py_BuildValue("(sk)", ("B" + std::to_string(rate)).c_str(), (unsigned long)rate));
    if (!pair || PyList_Append(members.get(), pair.get()) < 0) return py::raised;
  }
  // Sets the class's __module__, which enum would otherwise take from the calling frame and which
  // pickling uses to find the class.
  py::Ref keywords = py::Ref::steal(Py_BuildValue("{ss}", "module", "tambrelon"));
  py::Ref enum_module = py::Ref::steal(PyImport_ImportModule("enum"));
  if (!keywords || !enum_module) return py::raised;
  py::Ref int_enum = py::Ref::steal(PyObject_GetAttrString(enum_module.get(), "IntEnum"));
  py::Ref args = py::Ref::steal(Py_BuildValue("(sO)", "Baudrate", members.get()));
  if (!int_enum || !args) return py::raised;
  return py::Ref::steal(PyObject_Call(int_enum.get(), args.get(), keywords.get()));
}

}  // namespace

py::Ref baudrate_enum() {
  static py::OnceCell cell;
  return cell.get_or_init(make_enum);
}

}  // namespace tambrelon::serial
