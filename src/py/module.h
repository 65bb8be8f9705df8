// Filling module objects: every addition also lists the name in the
// module's `__all__`, appended before the attribute is set.
#pragma once

#include <Python.h>

#include "py/ref.h"

namespace tambrelon::py {

// Appends `name` to `__all__` (made as an empty list if missing), then sets
// the attribute. False when it raised.
[[nodiscard]] bool add(PyObject* module, const char* name, PyObject* value);
// Adds a class under its own name.
[[nodiscard]] bool add_type(PyObject* module, PyObject* type);
// Makes a function of `def` belonging to `module` and adds it under its
// `__name__`.
[[nodiscard]] bool add_function(PyObject* module, PyMethodDef& def);

// The module's `__all__`, which must be a list.
Ref all_of(PyObject* module);

// import module; module.name (null when either raised).
Ref import_attribute(const char* module, const char* name);

// A new module object named `name` that does not need the GIL.
Ref new_module(const char* name);

// Adds `child` to `parent` as `name` and enters it in sys.modules under the
// child's own `__name__`, so importing it finds it without a file.
[[nodiscard]] bool add_submodule(PyObject* parent, const char* name, PyObject* child);

}  // namespace tambrelon::py
