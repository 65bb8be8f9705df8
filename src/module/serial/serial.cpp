/*
 * Defines the blocking Serial type on top of SerialBase. Most I/O methods convert their arguments,
 * build an operation and run it to its end before returning. Reads and writes first try to finish
 * at once and build an operation only for what is left. Read results that cannot be delivered go
 * back to the port, tied to the session noted before the read began.
 */
#include "module/serial/serial.h"

#include "module/convert.h"
#include "module/serial/ops.h"
#include "py/args.h"
#include "py/detach.h"
#include "py/extract.h"
#include "py/module.h"
#include "py/once.h"
#include "py/property.h"
#include "py/type.h"
#include "module/serial/serial_base.h"
#include "module/serial/serial_io.h"

namespace tambrelon::serial {

using py::Ref;

namespace {

// Runs the operation of B to its end: inline on this thread for up to 50 ms,
// then as a task waited on in interruptible slices.
template <const ops::Method& M>
Ref blocking(PyObject* self, const py::Args& args) {
  // A reference into self, which the caller keeps alive during the call. give_back holds only a
  // plain pointer to the port, so it depends on this.
  const std::shared_ptr<PortCore>& core = core_of(self);
  auto op = M.build(core, args);
  // A failed conversion ends the call before anything has been asked of the port.
  if (!op) return py::raised;
  return future::run(std::move(*op), ops::give_back(*core));
}

// read and write first try to end at once on this thread, with no
// operation made: the common case of data already waiting or a device that
// takes the bytes now. Only what has to wait becomes an operation, going on
// from where the attempt stopped.
Ref read_now_or_wait(const std::shared_ptr<PortCore>& core, std::uint64_t size) {
  // The callables are, in order, the attempt, the read going on from the head the attempt left,
  // and the same read from its start. They capture by reference, so they must not be kept beyond
  // this call.
  return future::run_now<Bytes, port::ReadHead>(
      [&](rt::Context& cx) { return core->read_now(cx, size); },
      [&](port::ReadHead head) { return ops::read_on(core, std::move(head), size); },
      [&] { return ops::read(core, size); }, ops::give_back(*core));
}

Ref read(PyObject* self, const py::Args& args) {
  // The size is converted before the port is touched, so a bad argument takes no bytes from it.
  auto size = ops::read_size(args);
  if (!size) return py::raised;
  return read_now_or_wait(core_of(self), *size);
}

Ref write_now_or_wait(const std::shared_ptr<PortCore>& core, std::span<const uint8_t> data) {
  // The operations copy all of data, not just the unwritten rest, because write_on expects the
  // whole together with the head. The last argument is empty because a write yields a count and
  // has no bytes to give back.
  return future::run_now<size_t, port::WriteHead>(
      [&](rt::Context& cx) { return core->write_now(cx, data); },
      [&](port::WriteHead head) { return ops::write_on(core, std::move(head), Bytes(data.begin(), data.end())); },
      [&] { return ops::write(core, Bytes(data.begin(), data.end())); }, {});
}

Ref write(PyObject* self, const py::Args& args) {
  const std::shared_ptr<PortCore>& core = core_of(self);
  PyObject* data = args[0];
  // Subclasses of bytes take this path too.
  if (PyBytes_Check(data)) {
    // bytes never change and the caller holds them for the call, so the
    // attempt reads them in place; an operation that goes on owns a copy.
    const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data));
    return write_now_or_wait(core, std::span(p, static_cast<size_t>(PyBytes_GET_SIZE(data))));
  }
  // Other objects are copied first, since something like a bytearray could change while the write
  // is under way. The copy lives in this frame until the call returns.
  auto owned = serial::to_bytes(data);
  if (!owned) return py::raised;
  return write_now_or_wait(core, *owned);
}

template <const ops::Method& M>
Ref blocking_none(PyObject* self, const py::Args& args) {
  // The result is dropped, and only its absence matters: an empty one means a Python error is set
  // and must be passed on.
  if (!blocking<M>(self, args)) return py::raised;
  return py::none();
}

constexpr py::Param readinto_params[] = {{"b", py::required}};
constexpr py::Signature readinto_sig{"Serial", "readinto", readinto_params};

// n counts the items of b, not its bytes. Bytes that the assignment refuses
// go back to the port, so the next read returns them.
Ref readinto(PyObject* self, const py::Args& args) {
  PyObject* target = args[0];
  // An object without a length gives -1 with the error already set, before any byte is read.
  Py_ssize_t n = PyObject_Length(target);
  if (n < 0) return py::raised;
  const std::shared_ptr<PortCore>& core = core_of(self);
  // Noted before the read, so bytes given back later name the session they came from and not one
  // opened in the meantime.
  const std::uint64_t session = core->session();
  Ref data = read_now_or_wait(core, std::uint64_t(n));
  if (!data) return py::raised;
  // May be less than n. If b has 10 items and 4 bytes arrive, the slice 0:4:1 is assigned, the
  // other items stay as they were and 4 is returned.
  Py_ssize_t m = PyBytes_GET_SIZE(data.get());
  // Each object is made only if the one before it was, so the single test of slice below covers
  // all four.
  Ref start = Ref::steal(PyLong_FromSsize_t(0));
  Ref stop = start ? Ref::steal(PyLong_FromSsize_t(m)) : Ref();
  Ref step = stop ? Ref::steal(PyLong_FromSsize_t(1)) : Ref();
  Ref slice = step ? Ref::steal(PySlice_New(start.get(), stop.get(), step.get())) : Ref();
  // The assignment fails, for instance, when b is itself a bytes object, which has a length but
  // takes no items.
  if (!slice || PyObject_SetItem(target, slice.get(), data.get()) < 0) {
    const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data.get()));
    Bytes taken(p, p + m);
    // The caller sees the error of the refused assignment, which is already set here; giving the
    // bytes back only keeps them for a later read.
    py::detached([&] { core->unread(session, taken); });
    return py::raised;
  }
  return Ref::steal(PyLong_FromSsize_t(m));
}

// An empty line ends the iteration: null with no error set.
PyObject* next(PyObject* self) noexcept {
  return py::guarded([&]() -> PyObject* {
    const std::shared_ptr<PortCore>& core = core_of(self);
    // The size of -1 sets no limit on the line. Bytes of a line that does not reach the loop go
    // back to the port.
    Ref line = future::run(ops::readline(core, -1), ops::give_back(*core));
    if (!line) return nullptr;
    Py_ssize_t size = PyObject_Length(line.get());
    // A size of 0 ends the loop quietly, while -1 comes with an error set, so the same null then
    // raises it.
    if (size <= 0) return nullptr;
    return line.release();
  });
}

constexpr py::Signature readable_sig{"Serial", "readable"};
constexpr py::Signature writable_sig{"Serial", "writable"};
constexpr py::Signature seekable_sig{"Serial", "seekable"};
constexpr py::Signature enter_sig{"Serial", "__enter__"};
// Takes any positional arguments, as the with statement passes three about the exception, and the
// body ignores them.
constexpr py::Signature exit_sig{"Serial", "__exit__", {}, py::varargs};

// Serves both readable and writable, and does not look at whether the port is open.
Ref yes(PyObject*, const py::Args&) { return py::boolean(true); }
Ref seekable(PyObject*, const py::Args&) { return py::boolean(false); }

Ref get_closed(PyObject* self) {
  PortCore& core = *core_of(self);
  // Asks the port each time, with the interpreter released, so no separate closed flag has to be
  // kept in step.
  return py::boolean(!py::detached([&] { return core.is_open(); }));
}

Ref enter(PyObject* self, const py::Args&) {
  // The qualified name reaches the function of the outer namespace; the bare name would find this
  // one. self is returned so that "with ... as p" binds the port object itself.
  if (!serial::enter(self)) return py::raised;
  return Ref::borrow(self);
}

// Never suppresses the exception of the with body.
Ref exit(PyObject* self, const py::Args&) {
  // Called through the attribute so that a subclass's own close runs. If it raises, that error
  // leaves the with statement.
  Ref closed = Ref::steal(PyObject_CallMethod(self, "close", nullptr));
  if (!closed) return py::raised;
  return py::none();
}

// The port is its own iterator, so two loops over one port share its incoming lines instead of
// each seeing all of them.
PyObject* iter(PyObject* self) noexcept { return Py_NewRef(self); }

// flush and send_break go through blocking_none because they return None. read and write have
// bodies of their own for the immediate attempt. The empty entry ends the table and must stay
// last.
PyMethodDef methods[] = {
    py::method<ops::read_method.signature, read>(ops::read_method.doc),
    py::method<ops::read_until_method.signature, blocking<ops::read_until_method>>(ops::read_until_method.doc),
    py::method<ops::readline_method.signature, blocking<ops::readline_method>>(ops::readline_method.doc),
    py::method<ops::readlines_method.signature, blocking<ops::readlines_method>>(ops::readlines_method.doc),
    py::method<readable_sig, yes>(TAMBRELON_SIGNATURE("readable", "($self)")),
    py::method<writable_sig, yes>(TAMBRELON_SIGNATURE("writable", "($self)")),
    py::method<seekable_sig, seekable>(TAMBRELON_SIGNATURE("seekable", "($self)")),
    py::method<readinto_sig, readinto>(TAMBRELON_SIGNATURE("readinto", "($self, b)")),
    py::method<ops::write_method.signature, write>(ops::write_method.doc),
    py::method<ops::flush_method.signature, blocking_none<ops::flush_method>>(ops::flush_method.doc),
    py::method<ops::send_break_method.signature, blocking_none<ops::send_break_method>>(ops::send_break_method.doc),
    py::method<io::read_all_sig, io::read_all>(TAMBRELON_SIGNATURE("read_all", "($self)")),
    py::method<enter_sig, enter>(TAMBRELON_SIGNATURE("__enter__", "($self)")),
    py::method<exit_sig, exit>(TAMBRELON_SIGNATURE("__exit__", "($self, *_args)")),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    py::property<get_closed>("closed"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Creation and initialisation use functions shared with the base, while deallocation and repr are
// not listed because they come from SerialBase. The doc string's first line, up to the two dashes,
// is what Python reads as the text signature.
PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(new_slot)},
    {Py_tp_init, reinterpret_cast<void*>(init_slot)},
    {Py_tp_iter, reinterpret_cast<void*>(iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(next)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {Py_tp_doc, const_cast<char*>("Serial(*_args, **_kwargs)\n--\n\nSerial port with the blocking API.")},
    {0, nullptr},
};

PyType_Spec type_def = py::type_spec<SerialBase>("tambrelon.Serial", subclass_flags, slots);

// Naming the type here is what makes the shared for_url_of produce a blocking Serial.
Ref serial_for_url(PyObject*, const py::Args& args) { return for_url_of(serial_type(), args); }

PyMethodDef for_url_def = py::method<for_url_signature, serial_for_url>(
    TAMBRELON_SIGNATURE("serial_for_url", "(url, *args, do_not_open=False, **kwargs)")
    "Returns a `Serial` for `url`, which is a device name or `loop://`.");

}  // namespace

// The base must exist first, as the type is built on it. The static cell gives later calls the
// same type object, so type checks against it hold.
Ref serial_type() {
  static py::OnceCell cell;
  return cell.get_or_init([]() -> Ref {
    Ref base = serial_base_type();
    return base ? py::make_type(type_def, base.get()) : Ref();
  });
}

bool add_to_module(PyObject* module) {
  // The same base type that serial_type builds on, so the class exported here is Serial's real
  // parent.
  Ref base = serial_base_type();
  if (!base || !py::add_type(module, base.get())) return false;
  Ref serial = serial_type();
  return serial && py::add_type(module, serial.get()) && py::add_function(module, for_url_def);
}

}  // namespace tambrelon::serial
