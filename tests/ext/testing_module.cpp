// _tambrelon_testing: the binding layer's parser, properties, types,
// once-cells and the boundary conversions, reachable from pytest before the
// classes that use them exist, and the port listing over a sysfs tree of
// the test's own. Built only in development trees.
#include <Python.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "module/convert.h"
#include "core/backend/port_enumeration_linux.h"
#include "module/future/future.h"
#include "module/list_ports/list_ports.h"
#include "module/serial/ops.h"
#include "core/port.h"
#include "py/args.h"
#include "py/detach.h"
#include "py/extract.h"
#include "py/module.h"
#include "py/once.h"
#include "py/property.h"
#include "py/raise.h"
#include "py/type.h"

namespace tambrelon::testing {

namespace {

using py::Args;
using py::Ref;

// Each given argument, or Ellipsis for one not given; then the extras.
Ref echo(PyObject*, const Args& args, std::size_t count) {
  // Room for the count declared parameters plus two slots for the extras: echo_n<3> builds a tuple
  // of five, with the extra positional arguments at index 3 and the extra keywords at index 4.
  Ref out = Ref::steal(PyTuple_New(Py_ssize_t(count) + 2));
  if (!out) return py::raised;
  // PyTuple_SET_ITEM steals the reference it is handed, so the borrowed items need Py_NewRef
  // first. Ellipsis keeps an argument left out apart from one passed as None.
  for (std::size_t i = 0; i < count; ++i)
    PyTuple_SET_ITEM(out.get(), i, Py_NewRef(args.given(i) ? args[i] : Py_Ellipsis));
  PyTuple_SET_ITEM(out.get(), count, Py_NewRef(args.rest() ? args.rest() : Py_None));
  PyTuple_SET_ITEM(out.get(), count + 1, Py_NewRef(args.rest_keywords() ? args.rest_keywords() : Py_None));
  return out;
}

// The count is a template argument because py::method takes the body itself as one and leaves no
// place to pass a number. N has to equal the length of the params array in the paired signature.
template <std::size_t N>
Ref echo_n(PyObject* self, const Args& args) {
  return echo(self, args, N);
}

constexpr py::Param three_params[] = {{"a", py::required}, {"b", py::required}, {"c", py::required}};
constexpr py::Signature three_sig{"Thing", "three", three_params};

// Covers each mix of positional-only, plain and keyword-only with required and optional, save an
// optional positional-only one. The seven entries match the echo_n<7> in the functions table.
constexpr py::Param mixed_params[] = {
    {"a", py::positional_only, py::required}, {"b", py::positional_only, py::required},
    {"c", py::required}, {"d"}, {"e", py::keyword_only, py::required},
    {"f", py::keyword_only, py::required}, {"g", py::keyword_only}};
constexpr py::Signature mixed_sig{nullptr, "mixed", mixed_params};

constexpr py::Param optional_params[] = {{"x", py::required}, {"y"}};
constexpr py::Signature optional_sig{"Thing", "optional", optional_params};

// No parameters at all, so echo_n<0> returns just the two slots for extras.
constexpr py::Signature nothing_sig{"Thing", "nothing"};

// Only the two declared parameters count towards echo_n<2>. Whatever varargs and varkw collect
// comes back in slots 2 and 3 of a tuple of four.
constexpr py::Param rest_params[] = {
    {"url", py::required}, {"do_not_open", py::keyword_only}};
constexpr py::Signature rest_sig{nullptr, "rest", rest_params, py::varargs | py::varkw};

constexpr py::Param only_params[] = {{"fn", py::positional_only, py::required},
                                     {"context", py::keyword_only}};
constexpr py::Signature only_sig{nullptr, "only", only_params};

// One argument through one conversion, the result back as Python.
Ref from(std::int64_t v) { return Ref::steal(PyLong_FromLongLong(v)); }
// Kept apart from the signed overload because the upper half of the range, from 2^63 on, does not
// fit a long long.
Ref from(std::uint64_t v) { return Ref::steal(PyLong_FromUnsignedLongLong(v)); }
Ref from(std::uint16_t v) { return Ref::steal(PyLong_FromLong(v)); }
Ref from(std::int8_t v) { return Ref::steal(PyLong_FromLong(v)); }
Ref from(double v) { return Ref::steal(PyFloat_FromDouble(v)); }
Ref from(bool v) { return py::boolean(v); }
// The size is passed along, so a string with a NUL inside comes back whole instead of being cut
// there.
Ref from(const std::string& v) { return Ref::steal(PyUnicode_FromStringAndSize(v.data(), Py_ssize_t(v.size()))); }
Ref from(const std::vector<std::uint8_t>& v) {
  return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), Py_ssize_t(v.size())));
}
Ref from(serial::Baudrate v) { return Ref::steal(PyLong_FromUnsignedLong(v.value)); }
Ref from(serial::Bytesize v) { return Ref::steal(PyLong_FromLong(v.value)); }

// The overload of from() is chosen by the type that Convert yields. A conversion with a new result
// type needs its own overload, or the call may be ambiguous or pick a wider type that hides the
// difference.
template <auto Convert>
Ref convert_body(PyObject*, const Args& args) {
  auto result = args.convert(0, Convert);
  if (!result) return py::raised;
  return from(*result);
}

constexpr py::Param value_params[] = {{"value", py::required}};
// The name is used twice: CONVERSION(truth) declares truth_sig and gives the Python function the
// name "truth". The value_params array is shared, so the parameter is called "value" in all of
// them.
#define CONVERSION(name) constexpr py::Signature name##_sig{nullptr, #name, value_params};
CONVERSION(to_i64)
CONVERSION(to_u64)
CONVERSION(to_u16)
CONVERSION(to_i8)
CONVERSION(to_double)
CONVERSION(truth)
CONVERSION(to_bool)
CONVERSION(to_string)
CONVERSION(baudrate)
CONVERSION(bytesize)
#undef CONVERSION

// Unnoted, as the callers of these two use them.
Ref to_bytes(PyObject*, const Args& args) {
  auto result = serial::to_bytes(args[0]);
  if (!result) return py::raised;
  return from(*result);
}
constexpr py::Signature to_bytes_sig{nullptr, "to_bytes", value_params};

Ref describe(PyObject*, const Args& args) { return from(serial::describe(args[0])); }
constexpr py::Signature describe_sig{nullptr, "describe", value_params};

// Two ways out: a failed conversion returns the Python error already set, while a converted text
// leaves as a C++ exception, which the method wrapper has to deal with.
Ref throws(PyObject*, const Args& args) {
  auto text = args.convert(0, py::to_string);
  if (!text) return py::raised;
  throw std::runtime_error(*text);
}
constexpr py::Signature throws_sig{nullptr, "throws", value_params};

Ref raise_object(PyObject*, const Args& args) { return py::raise_object(args[0]); }
constexpr py::Signature raise_object_sig{nullptr, "raise_object", value_params};

// serial_error(kind, message="", errno=None): the exception that the port
// error of that kind (by its position in SerialError::Kind) becomes.
Ref serial_error(PyObject*, const Args& args) {
  // An optional conversion has two layers. The outer one says whether converting worked and is
  // tested below; the inner one says whether there is a value, and *os_errno hands that on as it
  // is, empty or not.
  auto kind = args.convert(0, py::to_int<std::uint8_t>);
  auto message = args.convert_or(1, std::string(), py::to_string);
  auto os_errno = args.convert_optional(2, py::to_int<std::int32_t>);
  if (!kind || !message || !os_errno) return py::raised;
  using Kind = SerialError::Kind;
  // There is no default case, so a number that matches no Kind drops out of the switch to the
  // ValueError below. The message is used by Io, Timeout and InvalidValue, the errno by Io alone;
  // the other kinds ignore both.
  switch (Kind(*kind)) {
    case Kind::Io: return to_exception(SerialError::io(*message, *os_errno));
    case Kind::Timeout: return to_exception(SerialError::timeout(*message));
    case Kind::PortNotOpen: return to_exception(SerialError::port_not_open());
    case Kind::AlreadyOpen: return to_exception(SerialError::already_open());
    case Kind::NotConfigured: return to_exception(SerialError::not_configured());
    case Kind::InvalidValue: return to_exception(SerialError::invalid_value(*message));
    case Kind::Cancelled: return to_exception(SerialError::cancelled());
    case Kind::Forked: return to_exception(SerialError::forked());
  }
  return py::raise(PyExc_ValueError, "no such kind");
}
constexpr py::Param serial_error_params[] = {{"kind", py::required}, {"message"}, {"errno"}};
constexpr py::Signature serial_error_sig{nullptr, "serial_error", serial_error_params};

// The timeout as stored and given back, so the int/float choice shows.
Ref seconds(PyObject*, const Args& args) {
  auto value = args.convert_optional(0, seconds_from_python);
  if (!value) return py::raised;
  return seconds_to_python(*value);
}
constexpr py::Signature seconds_sig{nullptr, "seconds", value_params};

Ref internal_error(PyObject*, const Args&) { return py::internal_error_type(); }
constexpr py::Signature internal_error_sig{nullptr, "internal_error"};

// leak(kind, size): size bytes from operator new ("new") or malloc
// ("malloc") that nothing holds or frees, the kind of leak of the module's
// own that the sanitizer run must still report.
Ref leak(PyObject*, const Args& args) {
  auto kind = args.convert(0, py::to_string);
  // Sixteen bits cap one call at 65535 bytes.
  auto size = args.convert(1, py::to_int<std::uint16_t>);
  if (!kind || !size) return py::raised;
  // Through a volatile, so that the compiler keeps an allocation that
  // nothing reads; then the one pointer to it is gone.
  [[maybe_unused]] static void* volatile block;
  // A direct call of operator new, not a new-expression: the language lets a compiler drop the
  // allocation of a new-expression, but not this call.
  if (*kind == "new") {
    block = ::operator new(*size);
  } else if (*kind == "malloc") {
    block = std::malloc(*size);
  } else {
    return py::raise(PyExc_ValueError, "no such kind");
  }
  // A leak checker treats static memory as a root, so a pointer left in block would make the
  // allocation count as still reachable and it would go unreported.
  block = nullptr;
  return py::none();
}
constexpr py::Param leak_params[] = {{"kind", py::required}, {"size", py::required}};
constexpr py::Signature leak_sig{nullptr, "leak", leak_params};

// A sealed native class with a settable and a read-only property, and a
// once-cell inside, so that races on one cell can be driven from Python.
struct Probe {
  // Atomic because the module declares that it does not need the GIL: on a free-threaded
  // interpreter the getter and the setter may run at the same moment.
  std::atomic<std::uint16_t> value{0};
  py::OnceCell cell;
};

Ref get_value(PyObject* self) { return from(std::uint16_t(py::native<Probe>(self).value.load())); }
// The value is converted before anything is stored, so a failed assignment leaves the old number
// in place. Returning false reports the failure.
bool set_value(PyObject* self, PyObject* value) {
  auto converted = py::convert_named("value", value, py::to_int<std::uint16_t>);
  if (converted) py::native<Probe>(self).value = *converted;
  return bool(converted);
}
Ref get_fixed(PyObject*) { return from(std::int64_t(7)); }

// cell(make): the probe's once-cell, filled by calling make() if empty.
Ref cell(PyObject* self, const Args& args) {
  // A borrowed pointer is enough here: the caller keeps its arguments alive until the call
  // returns, and the lambda is used within it.
  PyObject* make = args[0];
  return py::native<Probe>(self).cell.get_or_init([make] { return Ref::steal(PyObject_CallNoArgs(make)); });
}
constexpr py::Param cell_params[] = {{"make", py::required}};
constexpr py::Signature cell_sig{"Probe", "cell", cell_params};

// The row of nulls ends the table; CPython reads up to it and has no other way to know the length.
// The "$self" in the text marks the bound argument, which inspect leaves out when it shows the
// method of an instance.
PyMethodDef probe_methods[] = {
    py::method<cell_sig, cell>(TAMBRELON_SIGNATURE("cell", "($self, make)")),
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef probe_getset[] = {
    py::property<get_value, set_value>("value"),
    py::property<get_fixed>("fixed"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// The dealloc slot, the spec and the py::native and py::create calls must all name the same
// struct, since each of them treats the object's memory as that type.
PyType_Slot probe_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<Probe>)},
    {Py_tp_methods, probe_methods},
    {Py_tp_getset, probe_getset},
    {Py_tp_doc, const_cast<char*>("A native object for the binding tests.")},
    {0, nullptr},
};
PyType_Spec probe_spec = py::type_spec<Probe>("_tambrelon_testing.Probe", py::sealed, probe_slots);

// The static cell makes the type on first use and hands out the same one from then on. probe,
// is_probe and exec_module depend on that: instances of a type made a second time would fail the
// instance check against the first.
Ref probe_type() {
  static py::OnceCell type;
  return type.get_or_init([] { return py::make_type(probe_spec); });
}

Ref probe(PyObject*, const Args&) {
  Ref type = probe_type();
  if (!type) return py::raised;
  return py::create<Probe>(reinterpret_cast<PyTypeObject*>(type.get()));
}
constexpr py::Signature probe_sig{nullptr, "probe"};

Ref is_probe(PyObject*, const Args& args) {
  Ref type = probe_type();
  if (!type) return py::raised;
  // The lambda fits the three-argument instance_of to the one-argument form that args.convert
  // calls. It may capture the local type by reference because it runs before this statement ends.
  auto checked = args.convert(0, [&](PyObject* o) {
    return py::instance_of(o, reinterpret_cast<PyTypeObject*>(type.get()), "Probe | Other");
  });
  if (!checked) return py::raised;
  // The checked pointer is the caller's own object, passed back as the result. It has to be
  // borrowed: stealing would give away a reference that the caller still counts on.
  return Ref::borrow(*checked);
}
constexpr py::Signature is_probe_sig{nullptr, "is_probe", value_params};

// Made(a, /, b=None, *, c=None, **kw) gives back what the tuple-and-dict
// parser saw, so that the path of tp_new and tp_init is covered.
constexpr py::Param made_params[] = {{"a", py::positional_only, py::required}, {"b"}, {"c", py::keyword_only}};
constexpr py::Signature made_sig{"Made", "__new__", made_params, py::varkw};
// The result is the echoed tuple and not an instance of Made. When __new__ returns a foreign
// object, calling the type hands it back without running __init__.
Ref made_new(PyTypeObject*, const Args& args) { return echo(nullptr, args, 3); }
PyType_Slot made_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(py::new_slot<made_sig, made_new>)},
    {0, nullptr},
};
// The size is that of a bare PyObject because Made holds no native data, which is also why its
// slots name no dealloc of their own.
PyType_Spec made_spec = {"_tambrelon_testing.Made", int(sizeof(PyObject)), 0, py::instantiable, made_slots};

// Ports on loop:// whose methods start the real operations: Port's return
// aio.Future objects, BlockingPort's block as Serial's will. They stand in
// for the serial classes until those exist.
struct Port {
  // Shared, not owned alone: the BlockingPort that blocking() returns holds the same core as its
  // Port, so closing the Port or cancelling a read also reaches operations started through the
  // other object.
  std::shared_ptr<PortCore> core;
};

// Failures come in two forms. If build fails, the Python error is already set and py::raised just
// reports it; if start fails, it returns an error value that raise must first turn into an
// exception.
template <const ops::Method& M>
Ref start_op(PyObject* self, const Args& args) {
  auto op = M.build(py::native<Port>(self).core, args);
  if (!op) return py::raised;
  Result<OpFuture> started = OpFuture::start(std::move(*op));
  if (!started) return raise(std::move(started).error());
  return std::move(started.value()).to_python();
}

// Builds the operation from the same Method as start_op does, so both classes read their arguments
// alike; only what happens to the built operation differs.
template <const ops::Method& M>
Ref run_op(PyObject* self, const Args& args) {
  auto op = M.build(py::native<Port>(self).core, args);
  if (!op) return py::raised;
  return future::run(std::move(*op));
}

Ref port_close(PyObject* self, const Args&) {
  // Closing may have to wait, so it runs detached from the interpreter and other Python threads
  // can go on. Code inside such a lambda must not call the Python API; the None is made after it
  // returns.
  py::detached([&] { py::native<Port>(self).core->close(); });
  return py::none();
}
constexpr py::Signature port_close_sig{"Port", "close"};

Ref port_cancel_read(PyObject* self, const Args&) {
  py::native<Port>(self).core->cancel_read().notify_one();
  return py::none();
}
constexpr py::Signature port_cancel_read_sig{"Port", "cancel_read"};

Ref port_break_condition(PyObject* self) {
  // The lambda returns a copy of the flag, so nothing refers to the state once with_state has
  // finished.
  return py::boolean(py::native<Port>(self).core->with_state([](auto& s) { return s.break_condition; }));
}

// Declared ahead because port_methods takes its address, while the body needs make_port and
// blocking_spec, which come further down.
Ref port_blocking(PyObject* self, const Args&);
constexpr py::Signature port_blocking_sig{"Port", "blocking"};

// One name supplies all three parts. OP_METHOD(start_op, read) takes the signature and the doc
// from ops::read_method and uses start_op<ops::read_method> as the body.
#define OP_METHOD(body, m) py::method<ops::m##_method.signature, body<ops::m##_method>>(ops::m##_method.doc)
// A single list feeds both method tables, so an operation added here appears on Port and
// BlockingPort together.
#define OP_METHODS(body)                                                                                     \
  OP_METHOD(body, read), OP_METHOD(body, read_until), OP_METHOD(body, readline), OP_METHOD(body, readlines), \
      OP_METHOD(body, write), OP_METHOD(body, flush), OP_METHOD(body, send_break)

PyMethodDef port_methods[] = {
    OP_METHODS(start_op),
    py::method<port_close_sig, port_close>(nullptr),
    py::method<port_cancel_read_sig, port_cancel_read>(nullptr),
    py::method<port_blocking_sig, port_blocking>(nullptr),
    {nullptr, nullptr, 0, nullptr},
};
// Just the operations: there is no close or cancel_read here, so a test has to call those on the
// Port that shares the core.
PyMethodDef blocking_methods[] = {
    OP_METHODS(run_op),
    {nullptr, nullptr, 0, nullptr},
};
#undef OP_METHODS
#undef OP_METHOD

PyGetSetDef port_getset[] = {
    py::property<port_break_condition>("break_condition"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot port_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<Port>)},
    {Py_tp_methods, port_methods},
    {Py_tp_getset, port_getset},
    {0, nullptr},
};
PyType_Spec port_spec = py::type_spec<Port>("_tambrelon_testing.Port", py::sealed, port_slots);
// BlockingPort stores the same Port struct, hence dealloc<Port> here and type_spec<Port> below.
// The two Python types differ only in their tables.
PyType_Slot blocking_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<Port>)},
    {Py_tp_methods, blocking_methods},
    {0, nullptr},
};
PyType_Spec blocking_spec = py::type_spec<Port>("_tambrelon_testing.BlockingPort", py::sealed, blocking_slots);

// A spec and its cell belong together. The cell is filled once and ignores the spec afterwards, so
// passing one cell with two specs would return the first type for both.
Ref make_port(PyType_Spec& type_def, py::OnceCell& cell, std::shared_ptr<PortCore> core) {
  Ref type = cell.get_or_init([&] { return py::make_type(type_def); });
  if (!type) return py::raised;
  return py::create<Port>(reinterpret_cast<PyTypeObject*>(type.get()), Port{std::move(core)});
}
// Neither type is added to the module by exec_module; Python code gets at them through loop_port()
// and blocking() only.
py::OnceCell port_type;
py::OnceCell blocking_type;

Ref port_blocking(PyObject* self, const Args&) {
  return make_port(blocking_spec, blocking_type, py::native<Port>(self).core);
}

// loop_port(timeout=None, write_timeout=None): an open loop:// port.
Ref loop_port(PyObject*, const Args& args) {
  auto timeout = args.convert_optional(0, seconds_from_python);
  auto write_timeout = args.convert_optional(1, seconds_from_python);
  if (!timeout || !write_timeout) return py::raised;
  Settings settings;
  // Still an optional after this one dereference, so an empty timeout is stored as empty and not
  // as zero.
  settings.timeout = *timeout;
  settings.write_timeout = *write_timeout;
  auto core = PortCore::create("loop://", settings);
  // The port is opened before its Python object is made. If opening fails, the error is raised,
  // the core is released on return and no half-open Port reaches the test.
  Result<void> opened = py::detached([&] { return core->open(); });
  if (!opened) return raise(std::move(opened).error());
  return make_port(port_spec, port_type, std::move(core));
}
constexpr py::Param loop_port_params[] = {{"timeout"}, {"write_timeout"}};
constexpr py::Signature loop_port_sig{nullptr, "loop_port", loop_port_params};

// resolved(value): an aio.Future born resolved with that object.
Ref resolved(PyObject*, const Args& args) {
  // The future can outlive this call and the argument list with it, so the outcome is given a
  // reference of its own.
  return OpFuture::resolved(Outcome::object(Ref::borrow(args[0]))).to_python();
}
constexpr py::Signature resolved_sig{nullptr, "resolved", value_params};

// on_done_here(future, fn)
Ref on_done_here(PyObject*, const Args& args) {
  Ref type = future::future_type();
  if (!type) return py::raised;
  auto checked = args.convert(0, [&](PyObject* o) {
    return py::instance_of(o, reinterpret_cast<PyTypeObject*>(type.get()), "Future");
  });
  // The order matters: on_done_here may dereference checked only once the type check has passed.
  // Either failure leaves a Python error set, so one return serves both.
  if (!checked || !OpFuture::on_done_here(*checked, Ref::borrow(args[1]))) return py::raised;
  return py::none();
}
constexpr py::Param on_done_here_params[] = {{"future", py::required}, {"fn", py::required}};
constexpr py::Signature on_done_here_sig{nullptr, "on_done_here", on_done_here_params};

// thread_state_tids(): the system thread ids of the threads that hold a
// thread state of the main interpreter.
Ref thread_state_tids(PyObject*, const Args&) {
  Ref tids = Ref::steal(PyList_New(0));
  if (!tids) return py::raised;
  // One entry is made for each thread state and nothing is merged, so a thread that holds two
  // states is listed twice.
  for (PyThreadState* t = PyInterpreterState_ThreadHead(PyInterpreterState_Main()); t; t = PyThreadState_Next(t)) {
    Ref tid = Ref::steal(PyLong_FromUnsignedLong(t->native_thread_id));
    // PyList_Append takes its own reference, unlike PyTuple_SET_ITEM in echo, so tid keeps the one
    // it has and drops it at the end of the turn.
    if (!tid || PyList_Append(tids.get(), tid.get()) < 0) return py::raised;
  }
  return tids;
}
constexpr py::Signature thread_state_tids_sig{nullptr, "thread_state_tids"};

// list_ports_in(root): comports over the sysfs tree at `root`.
Ref list_ports_in(PyObject*, const Args& args) {
  auto root = args.convert(0, py::to_string);
  if (!root) return py::raised;
  // Only the walk over the tree runs detached; it works on a C++ string converted beforehand.
  // records_of builds Python objects and therefore stays outside the lambda.
  return list_ports::records_of(py::detached([&] { return backend::access::enumerate_sysfs(*root); }));
}
constexpr py::Param list_ports_in_params[] = {{"root", py::required}};
constexpr py::Signature list_ports_in_sig{nullptr, "list_ports_in", list_ports_in_params};

// port_info_from(path, kind, *, vid, pid, serial_number, manufacturer,
// product, bus, ports): the record of one enumerated port; kind is "usb",
// "pci", "bluetooth" or "unknown", the rest applies to "usb" only and a
// location is given when `bus` is.
Ref port_info_from(PyObject*, const Args& args) {
  using namespace backend::access;
  auto path = args.convert(0, py::to_string);
  auto kind = args.convert(1, py::to_string);
  // Left out, vid and pid become 0 and not "absent", so a "usb" record made without them carries
  // zeros.
  auto vid = args.convert_or(2, std::uint16_t(0), py::to_int<std::uint16_t>);
  auto pid = args.convert_or(3, std::uint16_t(0), py::to_int<std::uint16_t>);
  auto serial_number = args.convert_optional(4, py::to_string);
  auto manufacturer = args.convert_optional(5, py::to_string);
  auto product = args.convert_optional(6, py::to_string);
  auto bus = args.convert_optional(7, py::to_string);
  if (!path || !kind || !vid || !pid || !serial_number || !manufacturer || !product || !bus) return py::raised;
  std::vector<std::uint8_t> ports;
  // Read before the kind is looked at, so a bad port number raises even for "pci", where the list
  // is then unused. Each number must fit in eight bits.
  if (args.present(8)) {
    Ref seq = Ref::steal(PySequence_Fast(args[8], "ports must be a sequence"));
    if (!seq) return py::raised;
    // PySequence_Fast returns a list or tuple as it is, without copying. The items are borrowed
    // from seq, which has to stay alive through the loop.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      auto port = py::to_int<std::uint8_t>(PySequence_Fast_GET_ITEM(seq.get(), i));
      if (!port) return py::raised;
      ports.push_back(*port);
    }
  }
  // The starting value already covers "unknown", so the last branch below only has to reject the
  // names that match nothing.
  PortKind port_kind = UnknownPort{};
  if (*kind == "usb") {
    std::optional<UsbLocation> location;
    // Of the two stars, the first passes the conversion result and the second the optional inside
    // it. Ports given without a bus are dropped: ports=(1, 2) alone yields no location.
    if (*bus) location = UsbLocation{**bus, ports};
    port_kind = UsbPortData{*vid, *pid, *serial_number, *manufacturer, *product, location};
  } else if (*kind == "pci") {
    port_kind = PciPort{};
  } else if (*kind == "bluetooth") {
    port_kind = BluetoothPort{};
  } else if (*kind != "unknown") {
    return py::raise(PyExc_ValueError, "no such kind");
  }
  return list_ports::to_python(list_ports::ListPortInfo::from_info(EnumeratedPort{*path, port_kind}));
}
constexpr py::Param port_info_from_params[] = {
    {"path", py::required}, {"kind", py::required}, {"vid", py::keyword_only},
    {"pid", py::keyword_only}, {"serial_number", py::keyword_only}, {"manufacturer", py::keyword_only},
    {"product", py::keyword_only}, {"bus", py::keyword_only}, {"ports", py::keyword_only}};
constexpr py::Signature port_info_from_sig{nullptr, "port_info_from", port_info_from_params};

// hold_borrow(record, exclusive, fn): calls fn() while holding the record's
// shared or exclusive borrow, as a reader or writer on another thread would.
Ref hold_borrow(PyObject*, const Args& args) {
  // The type is checked before borrow_flag is called, because the flag lies in the native part of
  // the record and an object of another type has none.
  Ref type = list_ports::list_port_info_type();
  if (!type) return py::raised;
  auto record = args.convert(0, [&](PyObject* o) {
    return py::instance_of(o, reinterpret_cast<PyTypeObject*>(type.get()), "ListPortInfo");
  });
  auto exclusive = args.convert(1, py::to_bool);
  if (!record || !exclusive) return py::raised;
  list_ports::BorrowFlag& flag = list_ports::borrow_flag(*record);
  // The guard is passed by value and lives as a parameter until fn() has returned or failed, and
  // then gives the borrow back. If it was not obtained, fn is never called. The lambda is generic
  // because the two borrows are different types.
  auto call = [&](auto held) -> Ref {
    if (!held) return py::raise(PyExc_RuntimeError, "the borrow is taken");
    return Ref::steal(PyObject_CallNoArgs(args[2]));
  };
  // The conditional evaluates just one side, so only the borrow asked for is attempted.
  return *exclusive ? call(list_ports::ExclusiveBorrow::try_take(flag))
                    : call(list_ports::SharedBorrow::try_take(flag));
}
constexpr py::Param hold_borrow_params[] = {
    {"record", py::required}, {"exclusive", py::required}, {"fn", py::required}};
constexpr py::Signature hold_borrow_sig{nullptr, "hold_borrow", hold_borrow_params};

// Each row pairs a signature, which drives the parsing, with its body. The text in
// TAMBRELON_SIGNATURE is written by hand beside it, so a changed parameter has to be changed in
// both places.
PyMethodDef functions[] = {
    py::method<three_sig, echo_n<3>>(TAMBRELON_SIGNATURE("three", "(a, b, c)")),
    py::method<mixed_sig, echo_n<7>>(TAMBRELON_SIGNATURE("mixed", "(a, b, /, c, d=None, *, e, f, g=None)")),
    py::method<optional_sig, echo_n<2>>(TAMBRELON_SIGNATURE("optional", "(x, y=None)")),
    py::method<nothing_sig, echo_n<0>>(TAMBRELON_SIGNATURE("nothing", "()")),
    py::method<rest_sig, echo_n<2>>(TAMBRELON_SIGNATURE("rest", "(url, *args, do_not_open=False, **kwargs)")),
    py::method<only_sig, echo_n<2>>(TAMBRELON_SIGNATURE("only", "(fn, /, *, context=None)")),
    py::method<to_i64_sig, convert_body<py::to_i64>>(nullptr),
    py::method<to_u64_sig, convert_body<py::to_u64>>(nullptr),
    py::method<to_u16_sig, convert_body<py::to_int<std::uint16_t>>>(nullptr),
    py::method<to_i8_sig, convert_body<py::to_int<std::int8_t>>>(nullptr),
    py::method<to_double_sig, convert_body<py::to_double>>(nullptr),
    py::method<truth_sig, convert_body<py::truth>>(nullptr),
    py::method<to_bool_sig, convert_body<py::to_bool>>(nullptr),
    py::method<to_string_sig, convert_body<py::to_string>>(nullptr),
    py::method<baudrate_sig, convert_body<serial::Baudrate::extract>>(nullptr),
    py::method<bytesize_sig, convert_body<serial::Bytesize::extract>>(nullptr),
    py::method<to_bytes_sig, to_bytes>(nullptr),
    py::method<describe_sig, describe>(nullptr),
    py::method<throws_sig, throws>(nullptr),
    py::method<raise_object_sig, raise_object>(nullptr),
    py::method<internal_error_sig, internal_error>(nullptr),
    py::method<leak_sig, leak>(nullptr),
    py::method<serial_error_sig, serial_error>(nullptr),
    py::method<list_ports_in_sig, list_ports_in>(nullptr),
    py::method<thread_state_tids_sig, thread_state_tids>(nullptr),
    py::method<port_info_from_sig, port_info_from>(nullptr),
    py::method<hold_borrow_sig, hold_borrow>(nullptr),
    py::method<seconds_sig, seconds>(nullptr),
    py::method<probe_sig, probe>(nullptr),
    py::method<is_probe_sig, is_probe>(nullptr),
    py::method<loop_port_sig, loop_port>(nullptr),
    py::method<resolved_sig, resolved>(nullptr),
    py::method<on_done_here_sig, on_done_here>(nullptr),
    {nullptr, nullptr, 0, nullptr},
};

// Being noexcept, this would end the process if a C++ exception got out, so the whole body runs
// inside py::guarded. A result of -1 tells the import that a Python error is set.
int exec_module(PyObject* module) noexcept {
  return py::guarded([&]() -> int {
    // Stops at the null name that closes the functions table; without that last row the loop would
    // run past the array.
    for (PyMethodDef* def = functions; def->ml_name; ++def)
      if (!py::add_function(module, *def)) return -1;
    Ref type = probe_type();
    if (!type || !py::add_type(module, type.get())) return -1;
    // The exec slot runs for each module object created, while the static cell lives as long as
    // the process, so a repeated import gets the same Made type again.
    static py::OnceCell made;
    Ref made_type = made.get_or_init([] { return py::make_type(made_spec); });
    return made_type && py::add_type(module, made_type.get()) ? 0 : -1;
  });
}

// Py_MOD_GIL_NOT_USED keeps a free-threaded interpreter from turning the GIL back on at import. In
// return, functions here must cope with being called from several threads at once, which is why
// shared state sits in atomics and once-cells.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The size 0 means no per-module state, and unlike a negative size it permits the slots. The
// method table is null because exec_module adds the functions itself.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_tambrelon_testing", "", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace tambrelon::testing

// Returns only the definition; the import system then creates the module and runs the exec slot.
// The part after PyInit_ must equal the module's name, or the import does not find the function.
PyMODINIT_FUNC PyInit__tambrelon_testing() { return PyModuleDef_Init(&tambrelon::testing::definition); }
