// The Linux enumeration, over a sysfs tree given by its root, so that tests
// can walk a tree of their own; enumerate_ports() walks "/sys".
//
// A port is an entry of <root>/class/tty whose `device` has a bound driver
// (or is a Bluetooth adapter, for rfcomm) and whose `type` is not 0 (the
// kernel's placeholder for a UART slot with no hardware behind it).
// Virtual consoles and ptys have no `device` and drop out. Its path is
// "/dev/" and the entry's name; an entry whose name is not UTF-8 is left
// out.
//
// Its kind comes from the walk up from its device, nearest first, through
// the serial-base port devices that recent kernels put between a UART's tty
// and its hardware: a directory holding `idVendor` is the USB device,
// whatever that file holds (ids, strings, and the location from its name,
// "1-3.2" being bus "1", ports [3, 2]); a `pci` or `bluetooth` subsystem
// gives those kinds; anything else (platform, PNP) is unknown.
//
// Only a tty class that cannot be listed fails the enumeration. An entry
// that vanishes while it is read (an adapter unplugged) is left out, and an
// attribute that cannot be read is absent.
#pragma once

#include <filesystem>
#include <vector>

#include "core/backend/port_enumeration.h"

namespace tambrelon::backend::access {

BasicResult<std::vector<EnumeratedPort>, PortAccessError> enumerate_sysfs(const std::filesystem::path& root);

// `text` with every byte that does not belong to a well-formed UTF-8
// sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

}  // namespace tambrelon::backend::access
