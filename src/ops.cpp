/*
 * Turns serial port operations into coroutines that end with an Outcome or an error, in two
 * layers. The build functions take the parsed Python arguments, convert them and pass plain C++
 * values on to the function that makes the operation. That one calls PortCore, whose Result is
 * awaited and folded into an Outcome. An argument that does not convert thus raises at once in the
 * build call, while an error from the port arrives as the operation's result.
 */
#include "ops.h"

#include <limits>
#include <type_traits>

#include "convert.h"
#include "py/extract.h"
#include "settings.h"

namespace tambrelon::ops {

namespace {

// The PortCore operation's result as an Outcome. `work` is awaited as a
// temporary, so its frame (and its port reference) goes when it ends.
template <class T>
Op finish(rt::Future<Result<T>> work) {
  Result<T> r = co_await std::move(work);
  if (!r) co_return std::move(r).error();
  if constexpr (std::is_void_v<T>)
    co_return Outcome(Outcome::Nothing{});
  else
    co_return Outcome(std::move(r).value());
}

// The caller decides what means no limit, since the two differ: for readline a size of 0 is a real
// limit and -1 is none, while for readlines a hint of 0 is already none. `limited` must imply that
// n is not negative, or the cast would wrap.
std::optional<size_t> limit_if(bool limited, std::int64_t n) {
  if (!limited) return std::nullopt;
  return static_cast<size_t>(n);
}

}  // namespace

Op read(std::shared_ptr<PortCore> port, std::uint64_t size) { return finish(PortCore::read(std::move(port), size)); }

Op read_until(std::shared_ptr<PortCore> port, Bytes expected, std::optional<std::uint64_t> size) {
  return finish(PortCore::read_until(std::move(port), std::move(expected), size));
}

Op readline(std::shared_ptr<PortCore> port, std::int64_t size) {
  return finish(PortCore::readline(std::move(port), limit_if(size >= 0, size)));
}

Op readlines(std::shared_ptr<PortCore> port, std::int64_t hint) {
  return finish(PortCore::readlines(std::move(port), limit_if(hint > 0, hint)));
}

Op write(std::shared_ptr<PortCore> port, Bytes data) {
  return finish(PortCore::write_with(std::move(port), std::move(data), false));
}

Op flush(std::shared_ptr<PortCore> port) { return finish(PortCore::flush(std::move(port))); }

Op send_break(std::shared_ptr<PortCore> port, double seconds) {
  // Written this way round to refuse NaN as well, for which `seconds < 0.0` would be false. The
  // check runs inside the coroutine, so the error is the operation's result and is not raised by
  // build_send_break.
  if (!(0.0 <= seconds)) co_return SerialError::invalid_value("duration must be a non-negative number");
  Result<void> r = co_await PortCore::send_break(std::move(port), break_duration(seconds));
  if (!r) co_return std::move(r).error();
  co_return Outcome(Outcome::Nothing{});
}

// Any value that settings::duration refuses becomes the longest break, so negative numbers and NaN
// must be sorted out beforehand, as send_break does.
Duration break_duration(double seconds) {
  // Beyond 2^64 s (inf included) the break saturates instead of failing.
  constexpr Duration kLongest{std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  return settings::duration(Seconds{seconds}).value_or(kLongest);
}

// Reads one byte when no size is given. An explicit None is not the same as leaving it out:
// convert_or hands it to the conversion.
py::PyResult<Op> build_read(std::shared_ptr<PortCore> port, const py::Args& args) {
  auto size = args.convert_or(0, std::uint64_t{1}, py::to_u64);
  if (!size) return py::raised;
  return read(std::move(port), *size);
}

// Here None does count as not given, for both arguments: the terminator is then a newline and the
// size stays empty.
py::PyResult<Op> build_read_until(std::shared_ptr<PortCore> port, const py::Args& args) {
  // The size first: its error wins over the terminator's.
  auto size = args.convert_optional(1, py::to_u64);
  if (!size) return py::raised;
  py::PyResult<Bytes> expected = args.present(0) ? serial::to_bytes(args[0]) : Bytes{'\n'};
  if (!expected) return py::raised;
  return read_until(std::move(port), std::move(*expected), *size);
}

py::PyResult<Op> build_readline(std::shared_ptr<PortCore> port, const py::Args& args) {
  auto size = args.convert_or(0, std::int64_t{-1}, py::to_i64);
  if (!size) return py::raised;
  return readline(std::move(port), *size);
}

py::PyResult<Op> build_readlines(std::shared_ptr<PortCore> port, const py::Args& args) {
  auto hint = args.convert_or(0, std::int64_t{-1}, py::to_i64);
  if (!hint) return py::raised;
  return readlines(std::move(port), *hint);
}

// The argument is used without a test, so the signature must mark it as required.
py::PyResult<Op> build_write(std::shared_ptr<PortCore> port, const py::Args& args) {
  auto data = serial::to_bytes(args[0]);
  if (!data) return py::raised;
  return write(std::move(port), std::move(*data));
}

py::PyResult<Op> build_flush(std::shared_ptr<PortCore> port, const py::Args&) { return flush(std::move(port)); }

py::PyResult<Op> build_send_break(std::shared_ptr<PortCore> port, const py::Args& args) {
  auto seconds = args.convert_or(0, 0.25, py::to_double);
  if (!seconds) return py::raised;
  return send_break(std::move(port), *seconds);
}

}  // namespace tambrelon::ops
