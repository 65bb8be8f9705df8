// The serial-port access layer: a small set of calls over a terminal device.
//
// open() gives an owned Device; every other call takes the device's
// descriptor, so that whoever ends up owning the descriptor (the native
// backend registers it with the runtime) can keep calling the layer.
//
// Error texts. Every failure is a PortAccessError. A failure of a system call
// carries, as its whole text, the errno description table's text for the
// errno (errno_description): a missing path reads "No such file or
// directory", from which SerialError::from_port_error finds ENOENT again.
// The one exception is an errno the table has no text for: its text is
// "Unknown errno (os error N)", so that the number is not lost. This holds
// for every call, the open and the terminal calls after it alike.
// Kinds: ENODEV and ENXIO are NoDevice, every other errno is Io; a lock held
// elsewhere is NoDevice with a fixed text and no number; a value the layer
// refuses is InvalidInput; a terminal that does not keep raw mode is Unknown.
//
// Each setter reads the attributes, changes only its own and writes them
// back at once (TCSANOW); none touches the speed, so a speed set by
// set_baud_rate, standard or not, survives them.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/errors.h"

namespace tambrelon::backend::access {

template <class T>
using Result = BasicResult<T, PortAccessError>;

// An open terminal device: owns its descriptor and closes it when dropped.
class Device {
 public:
  explicit Device(int fd) noexcept : fd_(fd) {}
  Device(Device&& other) noexcept;
  Device& operator=(Device&& other) noexcept;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  int fd() const noexcept { return fd_; }
  // Hands the descriptor to a new owner; the Device closes nothing after.
  int release() noexcept;

 private:
  int fd_;
};

// Opens the device read-write, non-blocking, without making it the
// controlling terminal, close-on-exec; locks it (exclusive: TIOCEXCL and an
// exclusive flock, else a shared flock); puts it in raw mode, 8N1, no flow
// control, receiver on, modem control ignored, reads that never wait; sets
// `baud_rate` and discards both queues once, unless `baud_rate` is 0, which
// keeps the device's speed and queues. DTR is left as it is.
Result<Device> open(std::string_view path, std::uint32_t baud_rate, bool exclusive);

enum class Parity { None, Even, Odd };
enum class StopBits { One, Two };
enum class Queue { Input, Output, Both };

struct ModemStatus {
  bool cts = false;
  bool dsr = false;
  bool ri = false;
  bool cd = false;
};

// 5, 6, 7 or 8; any other value sets 8.
Result<void> set_data_bits(int fd, int bits);
Result<void> set_parity(int fd, Parity parity);
Result<void> set_stop_bits(int fd, StopBits stop_bits);
// Hardware (RTS/CTS) flow control on or off; clears IXON and IXOFF either way.
Result<void> set_flow_control(int fd, bool hardware);
// Any positive rate: the standard ones as such, others as a custom speed.
// 0 is refused (InvalidInput): on a terminal it would mean hang up.
Result<void> set_baud_rate(int fd, std::uint32_t baud_rate);

Result<ModemStatus> read_modem_status(int fd);
Result<void> write_rts(int fd, bool level);
Result<void> write_dtr(int fd, bool level);

Result<std::uint32_t> bytes_to_read(int fd);
Result<std::uint32_t> bytes_to_write(int fd);
Result<void> clear(int fd, Queue queue);
Result<void> set_break(int fd, bool on);

}  // namespace tambrelon::backend::access
