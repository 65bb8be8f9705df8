// The extension module's entry point and the filling of the module.
//
// Classes and functions join at their fixed places below; the order of each
// `__all__` is the order of the additions.
#include <Python.h>

#include "module/baudrate_enum.h"
#include "module/exceptions.h"
#include "module/future/future.h"
#include "module/list_ports/list_ports.h"
#include "py/attach.h"
#include "py/module.h"
#include "py/raise.h"
#include "py/ref.h"
#include "module/aio.h"
#include "module/serial/serial.h"
#include "module/transport/transport.h"
#include "rt/scheduler.h"

namespace tambrelon {

namespace {

// A null `value` means its creation failed with the Python error already set, so callers can nest
// the creating call in the argument list. `py::add` gets a borrowed pointer; this function's own
// reference ends on return.
bool add_new(PyObject* module, const char* name, py::Ref value) {
  return value && py::add(module, name, value.get());
}

bool add_str(PyObject* module, const char* name, const char* text) {
  return add_new(module, name, py::Ref::steal(PyUnicode_FromString(text)));
}

bool add_int(PyObject* module, const char* name, long value) {
  return add_new(module, name, py::Ref::steal(PyLong_FromLong(value)));
}

// The length of 1 is passed explicitly, so the address of a single char without a terminator is
// enough; Python copies the byte.
bool add_byte(PyObject* module, const char* name, char byte) {
  return add_new(module, name, py::Ref::steal(PyBytes_FromStringAndSize(&byte, 1)));
}

bool add_constants(PyObject* module) {
  if (!add_str(module, "__version__", TAMBRELON_VERSION)) return false;

  // One row feeds both loops below: the EVEN row gives `PARITY_EVEN = "E"` and `PARITY_NAMES["E"]
  // = "Even"`.
  static constexpr struct {
    const char* name;
    const char* letter;
    const char* text;
  } parities[] = {
      {"PARITY_NONE", "N", "None"}, {"PARITY_EVEN", "E", "Even"}, {"PARITY_ODD", "O", "Odd"},
      {"PARITY_MARK", "M", "Mark"}, {"PARITY_SPACE", "S", "Space"},
  };
  for (const auto& p : parities)
    if (!add_str(module, p.name, p.letter)) return false;
  py::Ref names = py::Ref::steal(PyDict_New());
  if (!names) return false;
  for (const auto& p : parities) {
    py::Ref text = py::Ref::steal(PyUnicode_FromString(p.text));
    // The dict takes its own reference to the text, so `text` still releases its one at the end of
    // each turn.
    if (!text || PyDict_SetItemString(names.get(), p.letter, text.get()) < 0) return false;
  }
  if (!add_new(module, "PARITY_NAMES", std::move(names))) return false;

  // `&&` runs left to right and stops at the first failure, which fixes the order of additions and
  // leaves that error set. 1.5 needs a float object, since `add_int` takes a long and would cut it
  // to 1.
  return add_int(module, "STOPBITS_ONE", 1) &&
         add_new(module, "STOPBITS_ONE_POINT_FIVE", py::Ref::steal(PyFloat_FromDouble(1.5))) &&
         add_int(module, "STOPBITS_TWO", 2) && add_int(module, "FIVEBITS", 5) &&
         add_int(module, "SIXBITS", 6) && add_int(module, "SEVENBITS", 7) &&
         add_int(module, "EIGHTBITS", 8) && add_byte(module, "XON", 0x11) &&
         add_byte(module, "XOFF", 0x13) && add_byte(module, "CR", 0x0D) && add_byte(module, "LF", 0x0A);
}

bool add_exceptions(PyObject* module) {
  for (py::Ref (*accessor)() : {serial_exception, serial_timeout_exception, port_not_open_error}) {
    py::Ref type = accessor();
    if (!type) return false;
    // The class's own name, not its dotted creation name.
    if (!py::add_type(module, type.get())) return false;
  }
  return true;
}

bool add_aio(PyObject* top) {
  py::Ref aio = py::new_module("tambrelon.aio");
  if (!aio) return false;
  py::Ref future = future::future_type();
  // The submodule is filled first and attached to `top` last, so a failed step leaves `top`
  // without a half-filled `aio`.
  return future && py::add_type(aio.get(), future.get()) && aio::add_serial(aio.get()) &&
         transport::add_to_aio(aio.get()) && py::add_submodule(top, "aio", aio.get());
}

bool add_tools(PyObject* top) {
  py::Ref tools = py::new_module("tambrelon.tools");
  // The second module is made only if the first was, so no Python call runs with an error pending;
  // the empty Ref then makes the return below false.
  py::Ref list_ports = tools ? py::new_module("tambrelon.tools.list_ports") : py::Ref();
  return list_ports && list_ports::add_to_module(list_ports.get()) &&
         py::add_submodule(tools.get(), "list_ports", list_ports.get()) &&
         py::add_submodule(top, "tools", tools.get());
}

int exec_module(PyObject* module) noexcept {
  // The runtime's workers deliver results all the time and never exit: each
  // makes the thread state it keeps as it starts, while the thread that
  // starts the runtime, inside a call of this module, waits for it.
  rt::Scheduler::on_each_worker_start(&py::keep_thread_state_here);
  return py::guarded([&]() -> int {
    // Each step runs only if those before it succeeded; -1 tells the import that an exception is
    // set.
    bool done = add_constants(module) && add_exceptions(module) &&
                add_new(module, "Baudrate", serial::baudrate_enum()) &&
                serial::add_to_module(module) && add_aio(module) &&
                add_tools(module);
    return done ? 0 : -1;
  });
}

// The zero entry ends the table. Without the GIL entry, a free-threaded interpreter would turn the
// GIL back on at import.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The size 0 means no per-module state; a definition with slots may not have a negative size.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_tambrelon", "", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace tambrelon

// Returns the definition, not a module: the import machinery creates the module from it and then
// runs `exec_module`. The double underscore is `PyInit_` followed by `_tambrelon`.
PyMODINIT_FUNC PyInit__tambrelon() { return PyModuleDef_Init(&tambrelon::definition); }
