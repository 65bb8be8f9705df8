// The natural order of device paths: runs of ASCII digits compare by their
// value, everything else by its UTF-8 bytes, so "COM9" < "COM10".
#pragma once

#include <string_view>
#include <vector>

namespace tambrelon::list_ports {

using KeyNumber = unsigned __int128;
// One list per run: [value] for a digit run that fits 128 bits, else the
// run's bytes. Keys order as the vectors do: pairwise, a prefix first.
using NaturalKey = std::vector<std::vector<KeyNumber>>;

NaturalKey natural_key(std::string_view text);

}  // namespace tambrelon::list_ports
