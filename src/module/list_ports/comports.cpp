// comports and the filling of tambrelon.tools.list_ports.
#include <Python.h>

#include <utility>

#include "module/convert.h"
#include "module/list_ports/list_ports.h"
#include "py/args.h"
#include "py/detach.h"
#include "py/extract.h"
#include "py/module.h"
#include "py/raise.h"

namespace tambrelon::list_ports {

using py::Ref;

Ref records_of(Enumeration ports) {
  if (!ports) return raise(SerialError::from_port_error(ports.error()));
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return py::raised;
  for (auto& entry : ports.value()) {
    Ref item = to_python(ListPortInfo::from_info(std::move(entry)));
    // PyList_Append takes its own reference, so item may go at the end of each round; on failure
    // the half-filled list is released with its Ref.
    if (!item || PyList_Append(list.get(), item.get()) < 0) return py::raised;
  }
  return list;
}

namespace {

constexpr py::Param comports_params[] = {{"include_links"}};
constexpr py::Signature comports_sig{nullptr, "comports", comports_params};

// include_links is checked and has no effect: links are never listed.
Ref comports(PyObject*, const py::Args& args) {
  if (!args.convert_or(0, false, py::to_bool)) return py::raised;
  // The lambda run by py::detached makes no Python object, it just returns plain data; records_of
  // builds the list after detached has returned.
  return records_of(py::detached([] { return backend::access::enumerate_ports(); }));
}

PyMethodDef comports_def =
    py::method<comports_sig, comports>(TAMBRELON_SIGNATURE("comports", "(include_links=False)"));

}  // namespace

bool add_to_module(PyObject* module) {
  // The && chain stops at the first step that fails, so an empty type is not dereferenced and
  // comports is added last.
  Ref type = list_port_info_type();
  return type && py::add_type(module, type.get()) && py::add_function(module, comports_def);
}

}  // namespace tambrelon::list_ports
