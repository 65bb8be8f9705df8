// The writers of a SerialBase's configuration: the property setters,
// get_settings and apply_settings. Declared for the class table in
// serial_base.cpp.
#pragma once

#include <Python.h>

#include "py/args.h"
#include "py/ref.h"
#include "core/settings.h"

namespace tambrelon::serial::config {

bool set_port(PyObject* self, PyObject* value);
bool set_baudrate(PyObject* self, PyObject* value);
bool set_bytesize(PyObject* self, PyObject* value);
bool set_parity(PyObject* self, PyObject* value);
bool set_stopbits(PyObject* self, PyObject* value);
bool set_timeout(PyObject* self, PyObject* value);
bool set_write_timeout(PyObject* self, PyObject* value);
bool set_inter_byte_timeout(PyObject* self, PyObject* value);
bool set_xonxoff(PyObject* self, PyObject* value);
bool set_rtscts(PyObject* self, PyObject* value);
bool set_dsrdtr(PyObject* self, PyObject* value);
bool set_exclusive(PyObject* self, PyObject* value);
bool set_rts(PyObject* self, PyObject* value);
bool set_dtr(PyObject* self, PyObject* value);
bool set_break_condition(PyObject* self, PyObject* value);

py::Ref get_settings(PyObject* self, const py::Args& args);
py::Ref apply_settings(PyObject* self, const py::Args& args);
extern const py::Signature get_settings_signature;
extern const py::Signature apply_settings_signature;

// The stop bits as Python shows them: the int 1, the float 1.5, the int 2.
py::Ref stopbits_to_python(Stopbits stopbits);

}  // namespace tambrelon::serial::config
