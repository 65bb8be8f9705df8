// The ways a transport ends. Each passes through finish, which runs once and
// leads to one connection_lost on the loop's thread, after which the serial
// object is closed, whatever the protocol did.
#include <utility>

#include "module/transport/transport.h"
#include "py/raise.h"

namespace tambrelon::transport {

bool close_with(PyObject* self, Ref exception) {
  TransportCore& core = core_of(self);
  Ref read;
  bool drain_now = false;
  bool first = core.locked([&](State& s) {
    if (s.closing) return false;
    s.closing = true;
    std::swap(s.close_exception, exception);  // the old (none) leaves with `exception`
    read = std::move(s.read_future);
    drain_now = s.write_buffer.empty() && !s.write_future && !s.write_starting;
    return true;
  });
  if (!first) return true;
  cancel_job(read);
  // Otherwise the write jobs carry out what was buffered, and the last one
  // finishes.
  return !drain_now || finish(self, true);
}

bool abort_with(PyObject* self, Ref exception) {
  TransportCore& core = core_of(self);
  Ref read, write, drain;
  core.locked([&](State& s) {
    s.closing = true;
    if (!s.close_exception) std::swap(s.close_exception, exception);
    s.write_buffer.clear();
    read = std::move(s.read_future);
    s.in_flight = 0;
    write = std::move(s.write_future);
    drain = std::move(s.drain_future);
  });
  cancel_job(read);
  cancel_job(write);
  cancel_job(drain);
  return finish(self, false);
}

bool finish(PyObject* self, bool drain) {
  TransportCore& core = core_of(self);
  if (!core.locked([](State& s) { return !std::exchange(s.finished, true); })) return true;
  if (!drain) {
    Ref lost = callback(self, "connection_lost", connection_lost);
    return lost && call_soon(core.loop.get(), lost.get(), Py_None);
  }
  Ref future = start_drain_job(core);
  if (!future) return false;
  core.locked([&](State& s) { s.drain_future = future; });
  return when_done(self, future.get(), "connection_lost", connection_lost);
}

bool connection_lost(PyObject* self, PyObject*) {
  TransportCore& core = core_of(self);
  Ref protocol, exception, drain;
  core.locked([&](State& s) {
    s.lost = true;
    protocol = std::move(s.protocol);
    exception = std::move(s.close_exception);
    drain = std::move(s.drain_future);
  });
  drain = Ref();
  Ref failure;
  if (protocol) {
    Ref called = Ref::steal(
        PyObject_CallMethod(protocol.get(), "connection_lost", "O", exception ? exception.get() : Py_None));
    if (!called) failure = py::take_error();
  }
  // The port closes also when the protocol failed; a failing close wins.
  Ref closed = Ref::steal(PyObject_CallMethod(core.serial.get(), "close", nullptr));
  if (!closed) return false;
  if (failure) {
    py::restore_error(std::move(failure));
    return false;
  }
  return true;
}

}  // namespace tambrelon::transport
