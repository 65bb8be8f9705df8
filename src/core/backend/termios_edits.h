// What each step of the access layer changes in a terminal-attribute record,
// apart from the reading and writing of the record, so that the edits can be
// checked on records (a pseudo-terminal keeps neither data bits nor parity).
#pragma once

#include <termios.h>

#include "core/backend/serial_access.h"

namespace tambrelon::backend::access::edit {

// Raw mode, 8N1, no flow control, receiver on, modem control off, and reads
// that never wait for a count or a time (VMIN 1, VTIME 0, the descriptor
// being non-blocking). The speed is left alone.
void raw_8n1(termios& t);
// Whether a record read back from the device still has what raw_8n1 set
// and the port cannot do without (8N1 and flow control may be changed later).
bool keeps_raw_mode(const termios& t);

void data_bits(termios& t, int bits);
void parity(termios& t, Parity parity);
void stop_bits(termios& t, StopBits stop_bits);
void flow_control(termios& t, bool hardware);

}  // namespace tambrelon::backend::access::edit
