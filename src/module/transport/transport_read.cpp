// Making a transport, and its read side: one read job after another, each
// ending with bytes, with nothing after an idle second, or with the error
// that closes the transport.
#include <utility>

#include "module/serial/serial_base.h"
#include "module/transport/transport.h"
#include "py/extract.h"
#include "py/raise.h"
#include "py/type.h"

namespace tambrelon::transport {

Ref create(PyObject* loop, PyObject* protocol, PyObject* serial) {
  Ref base = serial::serial_base_type();
  if (!base) return py::raised;
  if (!py::instance_of(serial, reinterpret_cast<PyTypeObject*>(base.get()), "SerialBase")) return py::raised;
  // Through the setters, so that the port's settings hold them: every wait
  // happens in a job, none in the device.
  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero || PyObject_SetAttrString(serial, "timeout", zero.get()) < 0 ||
      PyObject_SetAttrString(serial, "write_timeout", zero.get()) < 0)
    return py::raised;

  Ref type = core_type();
  if (!type) return py::raised;
  Ref core = py::create<TransportCore>(reinterpret_cast<PyTypeObject*>(type.get()));
  if (!core) return py::raised;
  TransportCore& c = core_of(core.get());
  c.loop = Ref::borrow(loop);
  c.serial = Ref::borrow(serial);
  c.port_core = serial::core_of(serial);
  c.state.protocol = Ref::borrow(protocol);

  Ref cls = serial_transport_class();
  if (!cls) return py::raised;
  Ref instance = Ref::steal(PyObject_CallMethod(cls.get(), "__new__", "O", cls.get()));
  if (!instance || PyObject_SetAttrString(instance.get(), "_core", core.get()) < 0) return py::raised;
  c.transport_ref = Ref::steal(PyWeakref_NewRef(instance.get(), nullptr));
  if (!c.transport_ref) return py::raised;

  Ref made = Ref::steal(PyObject_GetAttrString(protocol, "connection_made"));
  if (!made || !call_soon(loop, made.get(), instance.get())) return py::raised;
  Ref on_start = callback(core.get(), "on_start", start_reading);
  if (!on_start || !call_soon(loop, on_start.get())) return py::raised;
  return instance;
}

bool start_reading(PyObject* self, PyObject*) {
  TransportCore& core = core_of(self);
  bool go = core.locked([](State& s) {
    if (s.closing || s.reading_paused || s.read_future || s.read_starting) return false;
    s.read_starting = true;
    return true;
  });
  if (!go) return true;
  Ref future = start_read_job(core);
  // A close meanwhile found no job to cancel: cancel this one now.
  bool closed = core.locked([&](State& s) {
    s.read_starting = false;
    if (!future || s.closing) return true;
    s.read_future = future;
    return false;
  });
  if (!future) return false;
  if (closed) {
    cancel_job(future);
    return true;
  }
  return when_done(self, future.get(), "on_read", on_read);
}

bool on_read(PyObject* self, PyObject* future) {
  TransportCore& core = core_of(self);
  Ref mine = core.locked([&](State& s) {
    if (s.read_future.get() != future) return Ref();
    return std::move(s.read_future);
  });
  if (!mine) return true;
  Ref data = job_result(future);
  if (!data) return close_with(self, py::take_error());
  if (!PyBytes_Check(data.get())) return py::raise_not_instance(data.get(), "bytes"), false;
  Py_ssize_t size = PyBytes_GET_SIZE(data.get());
  enum { drop, held, deliver } what;
  Ref protocol;
  what = core.locked([&](State& s) {
    if (s.closing) return drop;
    if (s.reading_paused) {
      const char* p = PyBytes_AS_STRING(data.get());
      s.paused_data.insert(s.paused_data.end(), p, p + size);
      return held;
    }
    protocol = s.protocol;
    return deliver;
  });
  if (what != deliver) return true;
  // The next read runs while the protocol digests this one.
  if (!start_reading(self)) return false;
  if (!protocol || size == 0) return true;
  return bool(Ref::steal(PyObject_CallMethod(protocol.get(), "data_received", "O", data.get())));
}

bool pause_reading(PyObject* self) {
  core_of(self).locked([](State& s) { s.reading_paused = true; });
  return true;
}

namespace {

// Held bytes reach the loop after resume_reading has let go of the lock, so
// an end on another thread may have been scheduled first: once the
// connection is lost they are dropped, since nothing follows connection_lost.
bool deliver_held(PyObject* self, PyObject* call) {
  if (core_of(self).locked([](State& s) { return s.lost; })) return true;
  PyObject* received = PyTuple_GET_ITEM(call, 0);
  return bool(Ref::steal(PyObject_CallOneArg(received, PyTuple_GET_ITEM(call, 1))));
}

}  // namespace

bool resume_reading(PyObject* self) {
  TransportCore& core = core_of(self);
  Bytes held;
  Ref protocol;
  bool go_on = core.locked([&](State& s) {
    if (!s.reading_paused) return false;
    s.reading_paused = false;
    held.swap(s.paused_data);
    // Closing: what was held is dropped, as on_read drops what arrives.
    if (s.closing) return false;
    protocol = s.protocol;
    return true;
  });
  if (!go_on) return true;
  if (!held.empty() && protocol) {
    Ref received = Ref::steal(PyObject_GetAttrString(protocol.get(), "data_received"));
    if (!received) return false;
    Ref bytes = Ref::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(held.data()), Py_ssize_t(held.size())));
    if (!bytes) return false;
    Ref call = Ref::steal(PyTuple_Pack(2, received.get(), bytes.get()));
    Ref deliver = call ? callback(self, "data_received", deliver_held) : Ref();
    if (!deliver || !call_soon(core.loop.get(), deliver.get(), call.get())) return false;
  }
  return start_reading(self);
}

}  // namespace tambrelon::transport
