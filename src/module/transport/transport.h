// The asyncio transport over a port: the native core that holds its state
// and behaviour, the public Python class that forwards to it, and the
// connection functions of tambrelon.aio.
//
// A transport drives up to three jobs on its port, each an aio.Future: a
// read job started again after every completion while reading is wanted, a
// write job carrying everything buffered at its start, and once a drain job
// at the end of a graceful close. Every completion travels to the loop's
// thread through call_soon_threadsafe; there the core hands bytes to the
// protocol, starts the next job and ends with connection_lost, then closes
// the serial object.
//
// Locking: one mutex per core over State, held only while fields are read or
// changed; never across a call into Python, a port operation, a job start or
// a signal to the protocol, and no Python reference is dropped under it
// (a release may run arbitrary code). Every operation takes what it needs,
// lets go, and then acts.
#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>
#include <mutex>

#include "core/port.h"
#include "py/ref.h"
#include "py/result.h"

namespace tambrelon::transport {

using py::Ref;

struct State {
  Bytes paused_data;
  Bytes write_buffer;
  Ref protocol;  // null once connection_lost took it
  Ref read_future;
  std::size_t in_flight = 0;
  Ref write_future;
  std::size_t high_water = 65536;
  std::size_t low_water = 16384;
  Ref close_exception;
  Ref drain_future;
  bool closing = false;
  bool reading_paused = false;
  bool writing_paused = false;
  bool finished = false;
  // connection_lost has run: the protocol hears nothing more.
  bool lost = false;
  // A job is being started with the lock released: no second one may start
  // meanwhile, whichever thread asks.
  bool read_starting = false;
  bool write_starting = false;

  std::size_t backlog() const noexcept { return in_flight + write_buffer.size(); }
};

struct TransportCore {
  Ref loop;
  Ref serial;
  std::shared_ptr<PortCore> port_core;
  std::mutex mutex;
  State state;
  // Weak reference to the SerialTransport; set once before anyone else sees
  // the core, read-only afterwards.
  Ref transport_ref;

  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(mutex);
    return f(state);
  }
};

// Handlers take the _TransportCore object and the job's future (or None);
// false means raised.
using Handler = bool (*)(PyObject* core, PyObject* arg);

// The _TransportCore class, and the native value of one of its instances.
Ref core_type();
TransportCore& core_of(PyObject* core) noexcept;

// A native callable named `name` that calls handler(core, first argument).
Ref callback(PyObject* core, const char* name, Handler handler);
// Runs handler(core, future) on the loop's thread once `future` completes.
bool when_done(PyObject* core, PyObject* future, const char* name, Handler handler);

// loop.call_soon(fn[, arg]) on the loop's own thread; elsewhere its
// threadsafe form, since only that wakes a loop waiting for events.
bool call_soon(PyObject* loop, PyObject* fn, PyObject* arg = nullptr);

// The jobs, started here; the new aio.Future or raised.
Ref start_read_job(TransportCore& core);
Ref start_write_job(TransportCore& core, Bytes chunk);
Ref start_drain_job(TransportCore& core);
// Cancels a job's aio.Future (null: nothing).
void cancel_job(const Ref& future);
// The job's result as Python: its value, or raised.
Ref job_result(PyObject* future);

// Creation and reading.
Ref create(PyObject* loop, PyObject* protocol, PyObject* serial);
bool start_reading(PyObject* core, PyObject* = nullptr);
bool on_read(PyObject* core, PyObject* future);
bool pause_reading(PyObject* core);
bool resume_reading(PyObject* core);

// Writing and flow control.
bool write(PyObject* core, PyObject* data);
bool start_writing(PyObject* core);
bool on_write(PyObject* core, PyObject* future);
bool maybe_pause(PyObject* core);
bool maybe_resume(PyObject* core);
bool notify(PyObject* core, const Ref& protocol, const char* name);
bool report(PyObject* core, const char* message, PyObject* exception);
bool flush(PyObject* core);
bool set_write_buffer_limits(PyObject* core, PyObject* high, PyObject* low);

// Closing.
bool close_with(PyObject* core, Ref exception);
bool abort_with(PyObject* core, Ref exception);
bool finish(PyObject* core, bool drain);
bool connection_lost(PyObject* core, PyObject* = nullptr);

// The public class, built once per process.
Ref serial_transport_class();

// Adds the module's __getattr__, unlisted, with SerialTransport listed in
// its place.
bool add_getattr(PyObject* module);

// (transport, protocol_factory()) or raised.
Ref connect(PyObject* loop, PyObject* protocol_factory, PyObject* serial);

// Adds __getattr__ (unlisted, with SerialTransport listed in its place) and
// the three connection functions to the aio submodule.
bool add_to_aio(PyObject* module);

}  // namespace tambrelon::transport
