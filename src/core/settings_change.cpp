/*
 * Compares two Settings records and applies a set of edits to one, the two steps update_settings
 * uses to decide whether the device must be reconfigured.
 */
#include "core/settings_change.h"

namespace tambrelon {

bool device_fields_differ(const Settings& a, const Settings& b) {
  // The timeouts and exclusive are left out, so a change to those alone never reaches the device.
  return a.baudrate != b.baudrate || a.bytesize != b.bytesize || a.parity != b.parity ||
         a.stopbits != b.stopbits || a.xonxoff != b.xonxoff || a.rtscts != b.rtscts || a.dsrdtr != b.dsrdtr;
}

void SettingsChange::apply(Settings& s) const {
  if (baudrate) s.baudrate = *baudrate;
  if (bytesize) s.bytesize = *bytesize;
  if (parity) s.parity = *parity;
  if (stopbits) s.stopbits = *stopbits;
  if (xonxoff) s.xonxoff = *xonxoff;
  // Must stay ahead of the rtscts line: if rtscts is stored as false and this change sets it to
  // true, FollowRtscts still gives false.
  switch (dsrdtr) {
    case Dsrdtr::Keep: break;
    case Dsrdtr::FollowRtscts: s.dsrdtr = s.rtscts; break;
    case Dsrdtr::Set: s.dsrdtr = dsrdtr_value; break;
  }
  if (rtscts) s.rtscts = *rtscts;
  // The outer optional says whether to edit; an empty inner one removes the timeout.
  if (timeout) s.timeout = *timeout;
  if (write_timeout) s.write_timeout = *write_timeout;
  if (inter_byte_timeout) s.inter_byte_timeout = *inter_byte_timeout;
}

}  // namespace tambrelon
