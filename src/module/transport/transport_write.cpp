// The write side: the buffer, one job per chunk, asyncio's flow control
// towards the protocol, and the reports to the loop's exception handler.
//
// The backlog is what the running job still owns plus what waits for the
// next one. Pause when it rises above the high mark, resume when it falls to
// the low one; the flag flips under the lock, so the two signals alternate.
#include <cinttypes>
#include <limits>
#include <string>
#include <utility>

#include "module/convert.h"
#include "module/transport/transport.h"
#include "py/args.h"
#include "py/extract.h"
#include "py/raise.h"

namespace tambrelon::transport {

// Adds to the buffer under the lock and starts a job only when none runs or is being started;
// otherwise on_write picks the bytes up when the running job ends. Empty data and data written
// after closing are dropped without an error, but the conversion comes first, so a bad type raises
// even then.
bool write(PyObject* self, PyObject* data) {
  auto bytes = serial::to_bytes(data);
  if (!bytes) return false;
  TransportCore& core = core_of(self);
  bool start = core.locked([&](State& s) {
    if (s.closing || bytes->empty()) return false;
    s.write_buffer.insert(s.write_buffer.end(), bytes->begin(), bytes->end());
    return !s.write_future && !s.write_starting;
  });
  if (start && !start_writing(self)) return false;
  return maybe_pause(self);
}

// Takes the whole buffer as one chunk, so writes made during a job go out together in the next
// one. write_starting claims the slot before the lock is released: without it a second caller
// could get past the test while write_future is still empty, and two jobs would run at once.
bool start_writing(PyObject* self) {
  TransportCore& core = core_of(self);
  Bytes chunk;
  bool go = core.locked([&](State& s) {
    if (s.write_future || s.write_starting || s.write_buffer.empty()) return false;
    chunk.swap(s.write_buffer);
    // Set in the same locked step as the swap, so the backlog does not seem to shrink while the
    // bytes change hands.
    s.in_flight = chunk.size();
    s.write_starting = true;
    return true;
  });
  if (!go) return true;
  Ref future = start_write_job(core, std::move(chunk));
  // Only an abort finishes while a chunk is being started (a close waits
  // for it): then the job is not kept but cancelled.
  bool aborted = core.locked([&](State& s) {
    s.write_starting = false;
    if (!future) {
      s.in_flight = 0;  // the chunk is discarded
      return false;
    }
    if (s.finished) return true;
    s.write_future = future;
    return false;
  });
  if (!future) return false;
  if (aborted) {
    cancel_job(future);
    return true;
  }
  return when_done(self, future.get(), "on_write", on_write);
}

// Runs when a write job is done. Only the callback whose future still sits in write_future goes
// on, and moving the future out frees the slot for the next chunk. A job that has lost its place
// there is ignored.
bool on_write(PyObject* self, PyObject* future) {
  TransportCore& core = core_of(self);
  Ref mine = core.locked([&](State& s) {
    if (s.write_future.get() != future) return Ref();
    s.in_flight = 0;
    return std::move(s.write_future);
  });
  if (!mine) return true;
  Ref count = job_result(future);
  if (count) {
    // Comes before the next step is chosen, because resume_writing runs protocol code that may
    // write and so start a job itself. If more bytes wait by then, start_writing finds the slot
    // taken and does nothing.
    if (!maybe_resume(self)) return false;
    enum { nothing, more, done } next = core.locked([](State& s) {
      if (!s.write_buffer.empty()) return more;
      // An orderly close ends here, once the buffer is empty and no job is left.
      if (s.closing && !s.write_future && !s.write_starting && !s.finished) return done;
      return nothing;
    });
    if (next == more) return start_writing(self);
    if (next == done) return finish(self, true);
    return true;
  }
  Ref exc = py::take_error();
  // When the transport is already closing because of an exception, this error skips the exception
  // handler but still aborts.
  bool quiet = core.locked([](State& s) { return s.closing && bool(s.close_exception); });
  if (!quiet && !report(self, "Fatal write error on serial transport", exc.get())) return false;
  return abort_with(self, std::move(exc));
}

bool maybe_pause(PyObject* self) {
  TransportCore& core = core_of(self);
  Ref protocol;
  bool flipped = core.locked([&](State& s) {
    // The test is strict: with a high mark of 65536, a backlog of 65536 goes on and 65537 pauses.
    if (s.writing_paused || s.backlog() <= s.high_water) return false;
    s.writing_paused = true;
    // Copied under the lock, so that the protocol can be called after the lock is released.
    protocol = s.protocol;
    return true;
  });
  return !flipped || notify(self, protocol, "pause_writing");
}

bool maybe_resume(PyObject* self) {
  TransportCore& core = core_of(self);
  Ref protocol;
  bool flipped = core.locked([&](State& s) {
    // Reaching the mark is enough: with a low mark of 0, the resume comes when the backlog is
    // empty.
    if (!s.writing_paused || s.backlog() > s.low_water) return false;
    s.writing_paused = false;
    protocol = s.protocol;
    return true;
  });
  return !flipped || notify(self, protocol, "resume_writing");
}

// An exception from the protocol's method does not fail the caller: it is taken and passed to the
// loop's exception handler. False therefore means that the report itself failed.
bool notify(PyObject* self, const Ref& protocol, const char* name) {
  if (!protocol) return true;
  Ref called = Ref::steal(PyObject_CallMethod(protocol.get(), name, nullptr));
  if (called) return true;
  Ref exc = py::take_error();
  return report(self, (std::string("protocol.") + name + "() failed").c_str(), exc.get());
}

bool report(PyObject* self, const char* message, PyObject* exception) {
  TransportCore& core = core_of(self);
  Ref context = Ref::steal(PyDict_New());
  if (!context) return false;
  Ref text = Ref::steal(PyUnicode_FromString(message));
  if (!text || PyDict_SetItemString(context.get(), "message", text.get()) < 0) return false;
  if (PyDict_SetItemString(context.get(), "exception", exception ? exception : Py_None) < 0) return false;
  // The core refers to the transport only weakly. If it is already gone, PyWeakref_GetRef leaves
  // null here without an error, and the context gets None.
  PyObject* alive = nullptr;
  if (core.transport_ref && PyWeakref_GetRef(core.transport_ref.get(), &alive) < 0) return false;
  Ref transport = Ref::steal(alive);
  if (PyDict_SetItemString(context.get(), "transport", transport ? transport.get() : Py_None) < 0) return false;
  Ref protocol = core.locked([](State& s) { return s.protocol; });
  if (PyDict_SetItemString(context.get(), "protocol", protocol ? protocol.get() : Py_None) < 0) return false;
  return bool(Ref::steal(PyObject_CallMethod(core.loop.get(), "call_exception_handler", "O", context.get())));
}

// Discards what waits in the buffer instead of writing it. The chunk of a running job stays in the
// backlog.
bool flush(PyObject* self) {
  core_of(self).locked([](State& s) { s.write_buffer.clear(); });
  return maybe_resume(self);
}

bool set_write_buffer_limits(PyObject* self, PyObject* high_arg, PyObject* low_arg) {
  std::int64_t high = 65536, low = 16384;
  if (high_arg) {
    auto h = py::convert_named("high", high_arg, py::to_i64);
    if (!h) return false;
    high = *h;
  }
  if (low_arg) {
    auto l = py::convert_named("low", low_arg, py::to_i64);
    if (!l) return false;
    low = *l;
  }
  // A single mark sets the other at a ratio of four: high 1000 gives low 250, low 1000 gives high
  // 4000.
  if (high_arg && !low_arg) low = high / 4;
  if (low_arg && !high_arg) {
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    // Saturated, so that a huge low mark stays a valid pair.
    high = low > most / 4 ? most : low < least / 4 ? least : 4 * low;
  }
  // Negative marks end here too: high -8 alone gives low -2 and fails, so the casts below cannot
  // wrap a negative number.
  if (!(high >= low && low >= 0))
    return py::raise(PyExc_ValueError, "high (" + std::to_string(high) + ") must be >= low (" +
                                           std::to_string(low) + ") must be >= 0"),
           false;
  core_of(self).locked([&](State& s) {
    s.high_water = std::size_t(high);
    s.low_water = std::size_t(low);
  });
  // The new high mark may lie below the present backlog, with no further write to notice it.
  return maybe_pause(self);
}

}  // namespace tambrelon::transport
