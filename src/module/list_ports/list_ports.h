// tambrelon.tools.list_ports: the ListPortInfo class and comports.
#pragma once

#include <Python.h>

#include <vector>

#include "core/backend/port_enumeration.h"
#include "module/list_ports/borrow.h"
#include "module/list_ports/record.h"
#include "py/ref.h"

namespace tambrelon::list_ports {

using Enumeration = BasicResult<std::vector<backend::access::EnumeratedPort>, backend::PortAccessError>;

py::Ref list_port_info_type();
// The borrow flag of a ListPortInfo (or subclass) instance.
BorrowFlag& borrow_flag(PyObject* record) noexcept;
// A new ListPortInfo holding `record`.
py::Ref to_python(ListPortInfo record);
// The list of records of an enumeration, or its failure raised.
py::Ref records_of(Enumeration ports);

// Adds ListPortInfo and comports to the module.
[[nodiscard]] bool add_to_module(PyObject* module);

}  // namespace tambrelon::list_ports
