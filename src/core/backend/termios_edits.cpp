#include "core/backend/termios_edits.h"

namespace tambrelon::backend::access::edit {

namespace {
constexpr tcflag_t kCookedInput =
    IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY;
constexpr tcflag_t kCookedLocal = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
constexpr tcflag_t kReceiverNoModem = CREAD | CLOCAL;
}  // namespace

void raw_8n1(termios& t) {
  ::cfmakeraw(&t);
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | kReceiverNoModem;
  // VMIN 1 and not 0: with VMIN 0 and VTIME 0 the terminal answers a read of
  // an empty queue with 0 bytes even on a non-blocking descriptor, which is
  // indistinguishable from a hung-up device. With VMIN 1 an empty queue gives
  // EAGAIN and only a hang-up gives 0; the descriptor being non-blocking, no
  // read ever waits either way.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

bool keeps_raw_mode(const termios& t) {
  return (t.c_iflag & kCookedInput) == 0 && (t.c_oflag & OPOST) == 0 &&
         (t.c_lflag & kCookedLocal) == 0 && (t.c_cflag & kReceiverNoModem) == kReceiverNoModem &&
         t.c_cc[VMIN] == 1 && t.c_cc[VTIME] == 0;
}

void data_bits(termios& t, int bits) {
  tcflag_t size = CS8;
  switch (bits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    default: break;
  }
  t.c_cflag = (t.c_cflag & ~CSIZE) | size;
}

void parity(termios& t, Parity parity) {
  t.c_cflag &= ~(PARENB | PARODD);
  if (parity == Parity::Even) t.c_cflag |= PARENB;
  if (parity == Parity::Odd) t.c_cflag |= PARENB | PARODD;
}

void stop_bits(termios& t, StopBits stop_bits) {
  if (stop_bits == StopBits::Two)
    t.c_cflag |= CSTOPB;
  else
    t.c_cflag &= ~CSTOPB;
}

void flow_control(termios& t, bool hardware) {
  t.c_iflag &= ~(IXON | IXOFF);
  if (hardware)
    t.c_cflag |= CRTSCTS;
  else
    t.c_cflag &= ~CRTSCTS;
}

}  // namespace tambrelon::backend::access::edit
