/*
 * Names enter a module through add: add_type and add_function reach it by way of add_named, which
 * reads `__name__`, and add_submodule calls it before touching sys.modules. Steps already done are
 * not undone when a later one raises.
 */
#include "py/module.h"

#include "py/extract.h"

namespace tambrelon::py {

namespace {

// The existing `__all__` (which must be a list), or a new empty one.
Ref all_or_new(PyObject* module) {
  PyObject* found = nullptr;
  // A missing attribute gives 0 with `found` null and no error set, so it is told apart from a
  // lookup that raised.
  int has = PyObject_GetOptionalAttrString(module, "__all__", &found);
  if (has < 0) return raised;
  Ref all = Ref::steal(found);
  if (!all) {
    all = Ref::steal(PyList_New(0));
    // The module must hold this very list, since add appends to it through the returned reference.
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return raised;
    return all;
  }
  if (!PyList_Check(all.get())) return raise_not_instance(all.get(), "list");
  return all;
}

}  // namespace

Ref all_of(PyObject* module) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  // Unlike all_or_new, a missing `__all__` is an AttributeError here and nothing is created.
  if (all && !PyList_Check(all.get())) return raise_not_instance(all.get(), "list");
  return all;
}

bool add(PyObject* module, const char* name, PyObject* value) {
  Ref all = all_or_new(module);
  if (!all) return false;
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
  // Duplicates are not filtered: adding "x" twice lists it twice, while the attribute holds the
  // later value.
  return PyObject_SetAttr(module, text.get(), value) == 0;
}

namespace {

bool add_named(PyObject* module, PyObject* value) {
  Ref name = Ref::steal(PyObject_GetAttrString(value, "__name__"));
  if (!name) return false;
  PyResult<std::string> text = to_string(name.get());
  return text && add(module, text->c_str(), value);
}

}  // namespace

bool add_type(PyObject* module, PyObject* type) { return add_named(module, type); }

bool add_function(PyObject* module, PyMethodDef& def) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  // The module becomes the function's self and its name the function's `__module__`. The function
  // keeps a pointer to `def`, which must therefore outlive it.
  Ref function = Ref::steal(PyCFunction_NewEx(&def, module, module_name.get()));
  return function && add_named(module, function.get());
}

Ref import_attribute(const char* module, const char* name) {
  Ref m = Ref::steal(PyImport_ImportModule(module));
  return m ? Ref::steal(PyObject_GetAttrString(m.get(), name)) : Ref();
}

Ref new_module(const char* name) {
  Ref module = Ref::steal(PyModule_New(name));
#ifdef Py_GIL_DISABLED
  // On a free-threaded build, importing an extension module that does not declare this turns the
  // GIL back on.
  if (module && PyUnstable_Module_SetGIL(module.get(), Py_MOD_GIL_NOT_USED) < 0) return raised;
#endif
  return module;
}

bool add_submodule(PyObject* parent, const char* name, PyObject* child) {
  if (!add(parent, name, child)) return false;
  Ref sys = Ref::steal(PyImport_ImportModule("sys"));
  Ref modules = sys ? Ref::steal(PyObject_GetAttrString(sys.get(), "modules")) : Ref();
  if (!modules) return false;
  Ref child_name = Ref::steal(PyObject_GetAttrString(child, "__name__"));
  // The two names may differ: with `name` "sub" and a child called "pkg.sub", the parent gets
  // `sub` and sys.modules gets "pkg.sub".
  return child_name && PyObject_SetItem(modules.get(), child_name.get(), child) == 0;
}

}  // namespace tambrelon::py
