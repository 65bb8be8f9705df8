/*
 * Implements the state shared by the serial classes: one PortCore per Python object, made at
 * creation and closed at deallocation. Getters of settings and levels copy stored values, while
 * calls that may wait for the device release the interpreter and turn their result into a Python
 * object after taking it back. Setters and the settings dictionary live in config. The type is
 * built once and gets its lists of accepted values before it is handed out.
 */
#include "module/serial/serial_base.h"

#include <string>
#include <utility>

#include "module/baudrate_enum.h"
#include "module/convert.h"
#include "py/args.h"
#include "py/detach.h"
#include "py/once.h"
#include "py/property.h"
#include "py/raise.h"
#include "py/type.h"
#include "module/serial/serial_config.h"

namespace tambrelon::serial {

using py::Ref;

// No port name and default settings, so the object already has a core before its initialiser has
// run.
SerialBase SerialBase::unopened() { return SerialBase{PortCore::create(std::nullopt, Settings{})}; }

// Returns a reference into the Python object, valid only as long as self is. Code that may outlast
// self has to copy the shared pointer.
const std::shared_ptr<PortCore>& core_of(PyObject* self) noexcept { return py::native<SerialBase>(self).core; }

namespace {

PortCore& port(PyObject* self) { return *core_of(self); }

// The overloads let the C++ result type choose the Python one: a bool gives True or False, a size
// an int, and void None. An error is raised and leaves an empty Ref.
Ref from_result(Result<bool> r) { return r.ok() ? py::boolean(r.value()) : Ref(raise(std::move(r).error())); }
Ref from_result(Result<size_t> r) {
  return r.ok() ? Ref::steal(PyLong_FromSize_t(r.value())) : Ref(raise(std::move(r).error()));
}
Ref from_result(Result<void> r) { return r.ok() ? py::none() : Ref(raise(std::move(r).error())); }

// A PortCore call that may wait for the device or the backend mutex, made
// with the interpreter released.
template <class Call>
Ref device_call(PyObject* self, Call call) {
  // Fetched while still attached, because self may not be read once the interpreter is released.
  PortCore& core = port(self);
  // Only the port call runs detached. from_result makes Python objects, so it must wait until
  // detached has returned.
  return from_result(py::detached([&] { return call(core); }));
}

// An absent text is None, while an empty one stays an empty string. The explicit size keeps any
// null characters inside the text.
Ref text_or_none(const std::optional<std::string>& text) {
  if (!text) return py::none();
  return Ref::steal(PyUnicode_FromStringAndSize(text->data(), Py_ssize_t(text->size())));
}

// Copies all the settings for a single field. Two getters take two copies, so another thread's
// change may show in one and not in the other.
Settings stored(PyObject* self) { return port(self).settings(); }
// The lambda returns the state by value, so no reference to it escapes from with_state and the
// Python object is made from the copy.
port::State levels(PyObject* self) {
  return port(self).with_state([](port::State& s) { return s; });
}

// Getters of stored values: the state mutex for one copy, attached.
Ref get_port(PyObject* self) { return text_or_none(port(self).port()); }
Ref get_baudrate(PyObject* self) { return Ref::steal(PyLong_FromUnsignedLong(stored(self).baudrate)); }
Ref get_bytesize(PyObject* self) { return Ref::steal(PyLong_FromLong(stored(self).bytesize)); }
Ref get_parity(PyObject* self) {
  char letter = parity_letter(stored(self).parity);
  // The letter is a lone char without a terminator, so its length has to be given.
  return Ref::steal(PyUnicode_FromStringAndSize(&letter, 1));
}
Ref get_stopbits(PyObject* self) { return config::stopbits_to_python(stored(self).stopbits); }
Ref get_timeout(PyObject* self) { return seconds_to_python(stored(self).timeout); }
Ref get_write_timeout(PyObject* self) { return seconds_to_python(stored(self).write_timeout); }
Ref get_inter_byte_timeout(PyObject* self) { return seconds_to_python(stored(self).inter_byte_timeout); }
Ref get_xonxoff(PyObject* self) { return py::boolean(stored(self).xonxoff); }
Ref get_rtscts(PyObject* self) { return py::boolean(stored(self).rtscts); }
Ref get_dsrdtr(PyObject* self) { return py::boolean(stored(self).dsrdtr); }
Ref get_exclusive(PyObject* self) {
  auto exclusive = stored(self).exclusive;
  // Three states: None while nothing was chosen, otherwise the stored True or False.
  return exclusive ? py::boolean(*exclusive) : py::none();
}
// This and the two getters below report the stored level, unlike cts, dsr, ri and cd, which ask
// the port.
Ref get_rts(PyObject* self) { return py::boolean(levels(self).rts); }
Ref get_dtr(PyObject* self) { return py::boolean(levels(self).dtr); }
Ref get_break_condition(PyObject* self) { return py::boolean(levels(self).break_condition); }

// Asked of the device now, detached.
Ref get_is_open(PyObject* self) {
  PortCore& core = port(self);
  // A plain bool that carries no error, so it does not go through from_result.
  return py::boolean(py::detached([&] { return core.is_open(); }));
}
Ref get_cts(PyObject* self) { return device_call(self, [](PortCore& c) { return c.cts(); }); }
Ref get_dsr(PyObject* self) { return device_call(self, [](PortCore& c) { return c.dsr(); }); }
Ref get_ri(PyObject* self) { return device_call(self, [](PortCore& c) { return c.ri(); }); }
Ref get_cd(PyObject* self) { return device_call(self, [](PortCore& c) { return c.cd(); }); }
Ref get_in_waiting(PyObject* self) { return device_call(self, [](PortCore& c) { return c.in_waiting(); }); }
Ref get_out_waiting(PyObject* self) { return device_call(self, [](PortCore& c) { return c.out_waiting(); }); }

constexpr py::Signature cancel_read_sig{"SerialBase", "cancel_read"};
constexpr py::Signature cancel_write_sig{"SerialBase", "cancel_write"};
constexpr py::Signature open_sig{"SerialBase", "open"};
constexpr py::Signature close_sig{"SerialBase", "close"};
constexpr py::Signature reset_input_sig{"SerialBase", "reset_input_buffer"};
constexpr py::Signature reset_output_sig{"SerialBase", "reset_output_buffer"};
constexpr py::Signature fileno_sig{"SerialBase", "fileno"};

// A stored permit ends the next read's first wait, so these never block and
// need no lock.
Ref cancel_read(PyObject* self, const py::Args&) {
  port(self).cancel_read().notify_one();
  return py::none();
}
Ref cancel_write(PyObject* self, const py::Args&) {
  port(self).cancel_write().notify_one();
  return py::none();
}

Ref open(PyObject* self, const py::Args&) { return device_call(self, [](PortCore& c) { return c.open(); }); }
Ref close(PyObject* self, const py::Args&) {
  return device_call(self, [](PortCore& c) {
    // The lambda has to return a Result for from_result to accept, so an empty success is added,
    // which becomes None.
    c.close();
    return Result<void>();
  });
}
Ref reset_input_buffer(PyObject* self, const py::Args&) {
  return device_call(self, [](PortCore& c) { return c.reset_input_buffer(); });
}
Ref reset_output_buffer(PyObject* self, const py::Args&) {
  return device_call(self, [](PortCore& c) { return c.reset_output_buffer(); });
}

Ref fileno(PyObject* self, const py::Args&) {
  PortCore& core = port(self);
  auto fd = py::detached([&] { return core.fileno(); });
  // There are three outcomes: an error is raised, a descriptor is returned, and a port without one
  // raises io.UnsupportedOperation.
  if (!fd.ok()) return raise(std::move(fd).error());
  // This tests whether a descriptor is present, not its number, so descriptor 0 is returned like
  // any other.
  if (fd.value()) return Ref::steal(PyLong_FromLong(*fd.value()));
  // The exception class has no C name in Python's API, so it is looked up in the io module when
  // needed.
  Ref io = Ref::steal(PyImport_ImportModule("io"));
  Ref unsupported = io ? Ref::steal(PyObject_GetAttrString(io.get(), "UnsupportedOperation")) : Ref();
  if (!unsupported) return py::raised;
  Ref error = Ref::steal(PyObject_CallFunction(unsupported.get(), "s", "fileno"));
  // If the exception object could not be made, the error of that failure is set instead, so both
  // ways end in a raised error.
  if (error) py::raise_object(error.get());
  return py::raised;
}

// The fields are read by attribute access, so a subclass's properties show.
Ref repr(PyObject* self) {
  // Filled in by Python's str.format, which does the attribute access itself: {p.port...!r} reads
  // the property and takes its repr, and {id:x} prints the address in hex. A property that raises
  // makes the whole repr fail.
  static constexpr const char* kTemplate =
      "{name}<id=0x{id:x}, open={p.is_open}>(port={p.portstr!r}, baudrate={p.baudrate!r}, "
      "bytesize={p.bytesize!r}, parity={p.parity!r}, stopbits={p.stopbits!r}, timeout={p.timeout!r}, "
      "xonxoff={p.xonxoff!r}, rtscts={p.rtscts!r}, dsrdtr={p.dsrdtr!r})";
  Ref fields = Ref::steal(PyDict_New());
  if (!fields) return py::raised;
  // The name of the object's own type, so a subclass shows its name and not Serial.
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(self)));
  Ref id = Ref::steal(PyLong_FromVoidPtr(self));
  // The dictionary keeps its own references. It holds self as well, which ends when fields is
  // dropped on return.
  if (!name || !id || PyDict_SetItemString(fields.get(), "name", name.get()) < 0 ||
      PyDict_SetItemString(fields.get(), "id", id.get()) < 0 || PyDict_SetItemString(fields.get(), "p", self) < 0)
    return py::raised;
  Ref text = Ref::steal(PyUnicode_FromString(kTemplate));
  Ref format = text ? Ref::steal(PyObject_GetAttrString(text.get(), "format")) : Ref();
  // The call needs a tuple even when it is empty; the values go in as keyword arguments named
  // name, id and p.
  Ref no_args = format ? Ref::steal(PyTuple_New(0)) : Ref();
  if (!no_args) return py::raised;
  return Ref::steal(PyObject_Call(format.get(), no_args.get(), fields.get()));
}

PyObject* repr_slot(PyObject* self) noexcept {
  // release passes the reference to the interpreter. An empty Ref becomes null, which Python takes
  // as an error being set.
  return py::guarded([&]() -> PyObject* { return repr(self).release(); });
}

// The core is closed explicitly because an operation may still share it, and dropping this
// object's reference alone would then leave the port open. An object without a core skips that
// step.
void dealloc(PyObject* self) noexcept {
  // Attached on purpose: nothing waits on a dying object's thread.
  if (const auto& core = core_of(self)) core->close();
  // Must come last, as it ends the SerialBase that holds the core.
  py::dealloc<SerialBase>(self);
}

// The two settings methods come from config; the others are defined above. The empty entry ends
// the table.
PyMethodDef methods[] = {
    py::method<cancel_read_sig, cancel_read>(TAMBRELON_SIGNATURE("cancel_read", "($self)")),
    py::method<cancel_write_sig, cancel_write>(TAMBRELON_SIGNATURE("cancel_write", "($self)")),
    py::method<open_sig, open>(TAMBRELON_SIGNATURE("open", "($self)")),
    py::method<close_sig, close>(TAMBRELON_SIGNATURE("close", "($self)")),
    py::method<reset_input_sig, reset_input_buffer>(TAMBRELON_SIGNATURE("reset_input_buffer", "($self)")),
    py::method<reset_output_sig, reset_output_buffer>(TAMBRELON_SIGNATURE("reset_output_buffer", "($self)")),
    py::method<config::get_settings_signature, config::get_settings>(TAMBRELON_SIGNATURE("get_settings", "($self)")),
    py::method<config::apply_settings_signature, config::apply_settings>(
        TAMBRELON_SIGNATURE("apply_settings", "($self, d)")),
    py::method<fileno_sig, fileno>(TAMBRELON_SIGNATURE("fileno", "($self)")),
    {nullptr, nullptr, 0, nullptr},
};

// A property given only a getter is read-only, and assigning to it raises AttributeError. port,
// name and portstr share one getter, but only port can be set.
PyGetSetDef properties[] = {
    py::property<get_port, config::set_port>("port"),
    py::property<get_port>("name"),
    py::property<get_is_open>("is_open"),
    py::property<get_baudrate, config::set_baudrate>("baudrate"),
    py::property<get_bytesize, config::set_bytesize>("bytesize"),
    py::property<get_parity, config::set_parity>("parity"),
    py::property<get_stopbits, config::set_stopbits>("stopbits"),
    py::property<get_timeout, config::set_timeout>("timeout"),
    py::property<get_write_timeout, config::set_write_timeout>("write_timeout"),
    py::property<get_inter_byte_timeout, config::set_inter_byte_timeout>("inter_byte_timeout"),
    py::property<get_xonxoff, config::set_xonxoff>("xonxoff"),
    py::property<get_rtscts, config::set_rtscts>("rtscts"),
    py::property<get_dsrdtr, config::set_dsrdtr>("dsrdtr"),
    py::property<get_exclusive, config::set_exclusive>("exclusive"),
    py::property<get_rts, config::set_rts>("rts"),
    py::property<get_dtr, config::set_dtr>("dtr"),
    py::property<get_break_condition, config::set_break_condition>("break_condition"),
    py::property<get_cts>("cts"),
    py::property<get_dsr>("dsr"),
    py::property<get_ri>("ri"),
    py::property<get_cd>("cd"),
    py::property<get_in_waiting>("in_waiting"),
    py::property<get_out_waiting>("out_waiting"),
    py::property<get_port>("portstr"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// new_slot is not among these slots; a concrete class such as Serial lists it for itself.
PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {Py_tp_doc, const_cast<char*>("Properties and non-I/O methods shared by `tambrelon.Serial` and "
                                  "`tambrelon.aio.Serial`.")},
    {0, nullptr},
};

PyType_Spec type_def = py::type_spec<SerialBase>("tambrelon.SerialBase", py::base, slots);

// An empty item means that making it failed, and the whole tuple is then given up. Slots not yet
// filled are null, which the tuple's deallocation allows.
Ref tuple_of(std::initializer_list<Ref> items) {
  Ref tuple = Ref::steal(PyTuple_New(Py_ssize_t(items.size())));
  if (!tuple) return py::raised;
  Py_ssize_t i = 0;
  for (const Ref& item : items) {
    if (!item) return py::raised;
    // PyTuple_SET_ITEM takes over a reference, and items of an initializer list are const and
    // cannot be moved from. So a copy is made and its reference released into the tuple.
    PyTuple_SET_ITEM(tuple.get(), i++, Ref(item).release());
  }
  return tuple;
}

Ref str(const char* text) { return Ref::steal(PyUnicode_FromString(text)); }
Ref integer(long value) { return Ref::steal(PyLong_FromLong(value)); }

// The type is immutable to Python, so the lists of accepted values go into
// its dictionary directly, once, before anyone sees the class.
bool add_class_attributes(PyObject* type) {
  Ref baudrate = baudrate_enum();
  // Iterating over the class yields its members, so the tuple follows the enum and needs no second
  // list of rates.
  Ref baudrates = baudrate ? Ref::steal(PySequence_Tuple(baudrate.get())) : Ref();
  // The entries pair by position with names below, so a new attribute needs a line in both, at the
  // same index.
  Ref attributes[] = {
      baudrates,
      tuple_of({integer(5), integer(6), integer(7), integer(8)}),
      tuple_of({str("N"), str("E"), str("O"), str("M"), str("S")}),
      tuple_of({integer(1), Ref::steal(PyFloat_FromDouble(1.5)), integer(2)}),
  };
  const char* names[] = {"BAUDRATES", "BYTESIZES", "PARITIES", "STOPBITS"};
  // A new reference to the type's real dictionary, not a copy, so the writes below change the
  // class itself.
  Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(type)));
  if (!dict) return false;
  for (size_t i = 0; i < std::size(names); ++i)
    if (!attributes[i] || PyDict_SetItemString(dict.get(), names[i], attributes[i].get()) < 0) return false;
  // Writing to the dictionary goes past the type's own attribute setting, so Python's cached
  // lookups have to be invalidated by hand.
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
  return true;
}

// Any arguments are accepted and then ignored by make_unopened, so a subclass may give its
// initialiser parameters of its own.
constexpr py::Signature new_sig{"Serial", "__new__", {}, py::varargs | py::varkw};

// Creates an instance of the type passed in, which may be a Python subclass.
Ref make_unopened(PyTypeObject* type, const py::Args&) { return py::create<SerialBase>(type, SerialBase::unopened()); }

}  // namespace

Ref serial_base_type() {
  static py::OnceCell cell;
  return cell.get_or_init([]() -> Ref {
    Ref type = py::make_type(type_def);
    // The attributes are added before the type leaves this function, and if one fails the new type
    // is dropped, so no caller gets a class without them.
    if (!type || !add_class_attributes(type.get())) return py::raised;
    return type;
  });
}

// Declared outside the unnamed namespace so that the classes built on this base can put it in
// their own slots.
PyObject* new_slot(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return py::new_slot<new_sig, make_unopened>(type, args, kwargs);
}

}  // namespace tambrelon::serial
