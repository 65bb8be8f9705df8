// The extension module's entry point.
#include <Python.h>

namespace {

int exec_module(PyObject*) { return 0; }

// Run by the import system after it creates the module; the GIL slot tells a free-threaded
// interpreter that importing this need not enable the GIL.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_tambrelon", "", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__tambrelon() { return PyModuleDef_Init(&definition); }
