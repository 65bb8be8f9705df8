/*
 * Wraps port calls as operations that do nothing until they are polled and then yield an Outcome
 * or an error. Python arguments pass through a build function, which converts them and stops at
 * the first that raises, then through the function taking plain values, which packs them with a
 * shared port reference into a closure. The closure is called inside the coroutine of finish, so
 * the port call itself is created there. Results that reach no caller can be handed back to the
 * port through give_back.
 */
#include "module/serial/ops.h"

#include <chrono>
#include <limits>
#include <variant>
#include <type_traits>

#include "module/convert.h"
#include "rt/frame_arena.h"
#include "rt/race.h"
#include "rt/timer.h"
#include "py/extract.h"
#include "core/settings.h"

namespace tambrelon::ops {

namespace {

// The PortCore operation that `make` creates, its result as an Outcome.
// The operation's own coroutine frames live in this frame's arena, so the
// whole op is this one allocation (unless a frame does not fit).
template <class Make>
Op finish(Make make) {
  // Declared before work so that it is destroyed after it; the frames of work live in this memory.
  // The closure is a by-value parameter, so its captures stay in this coroutine's frame until the
  // operation has ended.
  rt::FrameArena arena;
  // The closure is called here and only once, which is why the mutable ones below may move their
  // captures out.
  auto work = rt::make_in(arena, make);
  auto r = co_await rt::in_arena(arena, work);
  if (!r) co_return std::move(r).error();
  // A void result has no value to move, so Nothing stands for its success.
  if constexpr (std::is_void_v<std::remove_cvref_t<decltype(std::move(r).value())>>)
    co_return Outcome(Outcome::Nothing{});
  else
    co_return Outcome(std::move(r).value());
}

// A coroutine with no wait in it: the error comes out when the operation is polled, the same way
// as one from the port, and not from the call that built it.
Op refused(SerialError e) { co_return e; }

rt::Future<Result<Bytes>> read_or_idle(std::shared_ptr<PortCore> port, std::size_t limit,
                                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Without a deadline there is nothing to race, and the read waits as long as the port makes it.
  if (!deadline) co_return co_await PortCore::read_available(port, limit);
  auto first = co_await rt::race(PortCore::read_available(port, limit), rt::Sleep(*deadline));
  // Index 1 is the sleep, the second argument of the race. Running out of idle time is a success
  // with no bytes; an error of the read comes through index 0 instead.
  if (first.index() == 1) co_return Bytes{};
  co_return std::get<0>(std::move(first));
}

// An empty optional means no limit. The cast is reached only for a value the caller's test has let
// through, so a negative number never becomes a huge size.
std::optional<size_t> limit_if(bool limited, std::int64_t n) {
  if (!limited) return std::nullopt;
  return static_cast<size_t>(n);
}

}  // namespace

Op read(std::shared_ptr<PortCore> port, std::uint64_t size) {
  return finish([port = std::move(port), size] { return PortCore::read(port, size); });
}

Op read_on(std::shared_ptr<PortCore> port, port::ReadHead head, std::uint64_t size) {
  return finish([port = std::move(port), head = std::move(head), size]() mutable {
    return PortCore::read_on(port, std::move(head), size);
  });
}

Op write_on(std::shared_ptr<PortCore> port, port::WriteHead head, Bytes data) {
  return finish([port = std::move(port), head = std::move(head), data = std::move(data)]() mutable {
    return PortCore::write_on(port, std::move(head), std::move(data));
  });
}

Op read_until(std::shared_ptr<PortCore> port, Bytes expected, std::optional<std::uint64_t> size) {
  return finish([port = std::move(port), expected = std::move(expected), size]() mutable {
    return PortCore::read_until(port, std::move(expected), size);
  });
}

Op readline(std::shared_ptr<PortCore> port, std::int64_t size) {
  // Zero counts as a limit here: size 0 gives a limit of 0, while -1 gives none.
  return finish([port = std::move(port), size = limit_if(size >= 0, size)] { return PortCore::readline(port, size); });
}

Op readlines(std::shared_ptr<PortCore> port, std::int64_t hint) {
  // Unlike in readline, zero means no limit: hints 0 and -1 both give none, and 1 is the smallest
  // limit.
  return finish([port = std::move(port), hint = limit_if(hint > 0, hint)] { return PortCore::readlines(port, hint); });
}

Op write(std::shared_ptr<PortCore> port, Bytes data) {
  return finish([port = std::move(port), data = std::move(data)]() mutable {
    // The flag is the only difference from write_all, which passes true.
    return PortCore::write_with(port, std::move(data), false);
  });
}

Op read_available(std::shared_ptr<PortCore> port, std::size_t limit, Duration idle) {
  return finish([port = std::move(port), limit, idle] {
    // Counted from the first poll, which is when this runs.
    return read_or_idle(port, limit, settings::deadline_after(std::chrono::steady_clock::now(), idle));
  });
}

Op write_all(std::shared_ptr<PortCore> port, Bytes data) {
  return finish([port = std::move(port), data = std::move(data)]() mutable {
    return PortCore::write_with(port, std::move(data), true);
  });
}

Op flush(std::shared_ptr<PortCore> port) {
  return finish([port = std::move(port)] { return PortCore::flush(port); });
}

// The test is written as a negated comparison because comparisons with NaN are false: NaN is
// refused together with -1.0, while 0.0 and infinity pass.
Op send_break(std::shared_ptr<PortCore> port, double seconds) {
  // Refused before the port is looked at, so a closed port says the same.
  if (!(0.0 <= seconds)) return refused(SerialError::invalid_value("duration must be a non-negative number"));
  // The conversion runs now, while the operation is being built, and only for seconds that passed
  // the test.
  return finish([port = std::move(port), d = break_duration(seconds)] { return PortCore::send_break(port, d); });
}

future::Undelivered give_back(PortCore& port) {
  // The session is noted when this is made, before the read runs, so that later bytes are tied to
  // the session they were read in. An outcome that holds neither bytes nor lines, such as a
  // write's count, matches neither test and is ignored.
  return [port = &port, session = port.session()](const Outcome& outcome) {
    if (const auto* b = std::get_if<Outcome::Bytes>(&outcome.value())) return port->unread(session, *b);
    if (const auto* lines = std::get_if<Outcome::Lines>(&outcome.value())) port->unread(session, port::joined(*lines));
  };
}

Duration break_duration(double seconds) {
  // Beyond 2^64 s (inf included) the break saturates instead of failing.
  constexpr Duration kLongest{std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  // For example, 0.25 becomes 250,000,000 ns, while 1e20 is above 2^64, about 1.8e19, and becomes
  // kLongest.
  return settings::duration(Seconds{seconds}).value_or(kLongest);
}

py::PyResult<std::uint64_t> read_size(const py::Args& args) {
  return args.convert_or(0, std::uint64_t{1}, py::to_u64);
}

py::PyResult<Op> build_read(std::shared_ptr<PortCore> port, const py::Args& args) {
  auto size = read_size(args);
  if (!size) return py::raised;
  return read(std::move(port), *size);
}

py::PyResult<Op> build_read_until(std::shared_ptr<PortCore> port, const py::Args& args) {
  // The size first: its error wins over the terminator's.
  auto size = args.convert_optional(1, py::to_u64);
  if (!size) return py::raised;
  // Without an argument the terminator is a single newline byte.
  py::PyResult<Bytes> expected = args.present(0) ? serial::to_bytes(args[0]) : Bytes{'\n'};
  if (!expected) return py::raised;
  return read_until(std::move(port), std::move(*expected), *size);
}

py::PyResult<Op> build_readline(std::shared_ptr<PortCore> port, const py::Args& args) {
  // The default of -1 reaches limit_if as no limit, so an absent size and a negative one behave
  // alike.
  auto size = args.convert_or(0, std::int64_t{-1}, py::to_i64);
  if (!size) return py::raised;
  return readline(std::move(port), *size);
}

py::PyResult<Op> build_readlines(std::shared_ptr<PortCore> port, const py::Args& args) {
  auto hint = args.convert_or(0, std::int64_t{-1}, py::to_i64);
  if (!hint) return py::raised;
  return readlines(std::move(port), *hint);
}

py::PyResult<Op> build_write(std::shared_ptr<PortCore> port, const py::Args& args) {
  // Read without a presence test because the signature marks data as required. The bytes are owned
  // by the operation, which may outlast the Python object.
  auto data = serial::to_bytes(args[0]);
  if (!data) return py::raised;
  return write(std::move(port), std::move(*data));
}

py::PyResult<Op> build_flush(std::shared_ptr<PortCore> port, const py::Args&) { return flush(std::move(port)); }

py::PyResult<Op> build_send_break(std::shared_ptr<PortCore> port, const py::Args& args) {
  // Only the conversion can fail here. A negative number is still accepted and turns into an error
  // once the operation is polled.
  auto seconds = args.convert_or(0, 0.25, py::to_double);
  if (!seconds) return py::raised;
  return send_break(std::move(port), *seconds);
}

}  // namespace tambrelon::ops
