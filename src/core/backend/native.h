// The backend of an opened serial device.
//
// NativePort owns the device (through the access layer's Device) and its
// registration with the runtime's readiness driver. The registration is
// dropped before the descriptor is closed, so the reactor never watches a
// number that the process may already have handed to another file.
//
// Reads and writes are single non-blocking attempts on the descriptor; a
// fresh registration counts as ready, so the first attempt needs no wake-up.
// Every other slot is one call of the access layer, or of the OS, with its
// error turned into a SerialError.
//
// configure() applies the port's settings in a fixed order and stops at the
// first failure, leaving the steps before it applied: parity M or S is
// refused before the device is touched; the modem lines are written last and
// a driver without them (ENOTTY or EINVAL) does not fail the configuration.
#pragma once

#include <string_view>

#include "core/backend/backend.h"
#include "core/backend/serial_access.h"
#include "rt/handle.h"
#include "rt/io.h"

namespace tambrelon::backend {

class NativePort final : public Backend {
 public:
  // Opens the device through the access layer (8N1, no flow control, the
  // given rate) and registers it with `runtime`. The error is the layer's,
  // not yet wrapped as a failed open.
  static Result<std::unique_ptr<NativePort>> open(const rt::Handle& runtime, std::string_view path,
                                                  uint32_t baudrate, bool exclusive);

  NativePort(access::Device device, rt::AsyncFd io) noexcept
      : device_(std::move(device)), io_(std::move(io)) {}

  Result<void> configure(const Settings& settings, bool rts, bool dtr) override;

  rt::Poll<IoResult<rt::Unit>> poll_read(rt::Context& cx, ReadBuf& buf) override;
  rt::Poll<IoResult<size_t>> poll_write(rt::Context& cx, std::span<const uint8_t> data) override;
  rt::Poll<IoResult<rt::Unit>> poll_flush(rt::Context& cx) override;
  rt::Poll<IoResult<rt::Unit>> poll_shutdown(rt::Context& cx) override;

  Result<void> set_rts(bool level) override;
  Result<void> set_dtr(bool level) override;
  Result<bool> cts() override;
  Result<bool> dsr() override;
  Result<bool> ri() override;
  Result<bool> cd() override;
  Result<size_t> in_waiting() override;
  Result<size_t> out_waiting() override;
  Result<void> clear_buffers(bool input, bool output) override;
  Result<void> set_break_state(bool on) override;
  std::optional<int32_t> fileno() override;
  Result<Drain> drain_handle() override;

 private:
  int fd() const noexcept { return device_.fd(); }

  // Declared in this order so that io_ (the registration) goes first.
  access::Device device_;
  rt::AsyncFd io_;
};

}  // namespace tambrelon::backend
