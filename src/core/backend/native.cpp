/*
 * Drives a real device through two routes. Settings, modem lines and queue counts go straight to
 * the access layer or the platform helpers by descriptor, and from_layer turns their errors into
 * SerialError. Reads and writes go through the runtime's AsyncFd, which reports Pending or a
 * finished attempt, and io_result turns that into an IoError or a value. open() must succeed at
 * both the device and the registration before a port exists.
 */
#include "core/backend/native.h"

#include <fcntl.h>

#include <cerrno>
#include <cstddef>

#include "core/backend/native_platform.h"

namespace tambrelon::backend {
namespace {

Result<void> from_layer(access::Result<void> r) {
  if (r) return {};
  return SerialError::from_port_error(r.error());
}

template <class T>
Result<T> from_layer(access::Result<T> r) {
  if (r) return std::move(r).value();
  return SerialError::from_port_error(r.error());
}

// Reads the whole modem status afresh on each call and lets `pick` choose one line from it, so
// nothing is cached between calls.
template <class Pick>
Result<bool> modem_bit(int fd, Pick pick) {
  auto status = from_layer(access::read_modem_status(fd));
  if (!status) return std::move(status).error();
  return pick(status.value());
}

access::Parity layer_parity(Parity p) {
  switch (p) {
    case Parity::Even: return access::Parity::Even;
    case Parity::Odd: return access::Parity::Odd;
    // Mark and Space would land here and become None; configure() refuses them before it calls
    // this.
    default: return access::Parity::None;
  }
}

// `value` is evaluated by the caller even when the attempt failed, and is then dropped in favour
// of the error.
template <class T>
IoResult<T> io_result(const rt::IoResult& r, T value) {
  if (!r.ok()) return IoError::from_errno(r.error);
  return value;
}

}  // namespace

Result<std::unique_ptr<NativePort>> NativePort::open(const rt::Handle& runtime, std::string_view path,
                                                     uint32_t baudrate, bool exclusive) {
  auto device = from_layer(access::open(path, baudrate, exclusive));
  if (!device) return std::move(device).error();
  auto io = rt::AsyncFd::open(runtime, device.value().fd());
  // The variant holds either an error code or the registration; past this check the std::get below
  // cannot throw.
  if (auto* ec = std::get_if<std::error_code>(&io)) return SerialError::from_errno(ec->value());
  return std::make_unique<NativePort>(std::move(device).value(), std::get<rt::AsyncFd>(std::move(io)));
}

Result<void> NativePort::configure(const Settings& s, bool rts, bool dtr) {
  // Checked ahead of the first device call, so a refused parity leaves the device's settings as
  // they were.
  if (s.parity == Parity::Mark || s.parity == Parity::Space)
    return SerialError::invalid_value(std::string("Invalid parity: '") + parity_letter(s.parity) + "'");
  if (auto r = from_layer(access::set_data_bits(fd(), s.bytesize)); !r) return r;
  if (auto r = from_layer(access::set_parity(fd(), layer_parity(s.parity))); !r) return r;
  const auto stop = s.stopbits == Stopbits::One ? access::StopBits::One : access::StopBits::Two;
  if (auto r = from_layer(access::set_stop_bits(fd(), stop)); !r) return r;
  if (auto r = from_layer(access::set_flow_control(fd(), s.rtscts)); !r) return r;
  // apply() writes its termios with the speed set to 9600, so it has to come before set_baud_rate.
  // In the other order a port asked for 115200 would end up at 9600.
  if (auto r = native::platform::apply(fd(), s); !r) return r;
  if (auto r = from_layer(access::set_baud_rate(fd(), s.baudrate)); !r) return r;
  // Lines under flow control belong to the driver, not to us.
  return native::platform::set_lines(fd(), s.rtscts ? std::nullopt : std::optional(rts),
                                     s.dsrdtr ? std::nullopt : std::optional(dtr));
}

rt::Poll<IoResult<rt::Unit>> NativePort::poll_read(rt::Context& cx, ReadBuf& buf) {
  // 0 bytes means the device hung up; the port core says so and closes.
  auto p = io_.poll_read(cx, std::as_writable_bytes(std::span(buf.unfilled(), buf.remaining())));
  if (p.is_pending()) return rt::Pending;
  // `filled` moves only on success. If 100 bytes were already there and 20 arrive, it becomes 120;
  // after an error it stays at 100 and the caller gets the error.
  if (p.value().ok()) buf.filled += p.value().bytes;
  return io_result(p.value(), rt::Unit{});
}

rt::Poll<IoResult<size_t>> NativePort::poll_write(rt::Context& cx, std::span<const uint8_t> data) {
  auto p = io_.poll_write(cx, std::as_bytes(data));
  if (p.is_pending()) return rt::Pending;
  // The count may be less than data.size(); the caller has to offer the remainder again.
  return io_result(p.value(), p.value().bytes);
}

// A terminal write hands the bytes to the driver at once: nothing of ours
// is left to flush or shut down.
rt::Poll<IoResult<rt::Unit>> NativePort::poll_flush(rt::Context&) { return rt::Unit{}; }
rt::Poll<IoResult<rt::Unit>> NativePort::poll_shutdown(rt::Context&) { return rt::Unit{}; }

Result<void> NativePort::set_rts(bool level) { return from_layer(access::write_rts(fd(), level)); }
Result<void> NativePort::set_dtr(bool level) { return from_layer(access::write_dtr(fd(), level)); }

Result<bool> NativePort::cts() {
  return modem_bit(fd(), [](const access::ModemStatus& m) { return m.cts; });
}
Result<bool> NativePort::dsr() {
  return modem_bit(fd(), [](const access::ModemStatus& m) { return m.dsr; });
}
Result<bool> NativePort::ri() {
  return modem_bit(fd(), [](const access::ModemStatus& m) { return m.ri; });
}
Result<bool> NativePort::cd() {
  return modem_bit(fd(), [](const access::ModemStatus& m) { return m.cd; });
}

Result<size_t> NativePort::in_waiting() {
  auto n = from_layer(access::bytes_to_read(fd()));
  if (!n) return std::move(n).error();
  return size_t{n.value()};
}

Result<size_t> NativePort::out_waiting() {
  auto n = from_layer(access::bytes_to_write(fd()));
  if (!n) return std::move(n).error();
  return size_t{n.value()};
}

Result<void> NativePort::clear_buffers(bool input, bool output) {
  // Without this early return, a call with both flags false would fall through to the last branch
  // below and clear the output queue.
  if (!input && !output) return {};
  const auto queue = input && output ? access::Queue::Both : input ? access::Queue::Input : access::Queue::Output;
  return from_layer(access::clear(fd(), queue));
}

Result<void> NativePort::set_break_state(bool on) { return from_layer(access::set_break(fd(), on)); }

// Only the number is given out; the port keeps ownership, so the caller must not close it.
std::optional<int32_t> NativePort::fileno() { return fd(); }

Result<Drain> NativePort::drain_handle() {
  // Above the standard streams, so a drain never lands on 0, 1 or 2 when
  // one of them happens to be closed.
  const int dup = ::fcntl(fd(), F_DUPFD_CLOEXEC, 3);
  // errno is read straight after the failed call, before anything else can overwrite it.
  if (dup == -1) return SerialError::from_errno(errno);
  // Drain owns the duplicate alone, so closing it leaves the port's own descriptor open, and a
  // drain under way keeps a valid descriptor even if the port is closed meanwhile.
  return Drain(dup);
}

}  // namespace tambrelon::backend
