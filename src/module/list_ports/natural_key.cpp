/*
 * Cuts a text into maximal runs of digits and non-digits and turns each into a list of numbers, so
 * that plain vector comparison gives the order. "COM10" becomes [[67, 79, 77], [10]]; leading
 * zeros vanish, so "COM01" and "COM1" share a key.
 */
#include "module/list_ports/natural_key.h"

#include <optional>

namespace tambrelon::list_ports {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<KeyNumber> value_of(std::string_view digits) {
  constexpr KeyNumber max = ~KeyNumber(0);
  KeyNumber value = 0;
  for (char c : digits) {
    unsigned digit = unsigned(c - '0');
    // Tested before the multiplication: value * 10 + digit fits exactly when value is at most (max
    // - digit) / 10, so the unsigned arithmetic below can't wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

NaturalKey natural_key(std::string_view text) {
  NaturalKey key;
  // Bytes of multi-byte UTF-8 characters are never ASCII digits, so runs of
  // bytes are runs of characters.
  for (std::size_t start = 0; start < text.size();) {
    bool digits = is_digit(text[start]);
    std::size_t end = start;
    while (end < text.size() && is_digit(text[end]) == digits) ++end;
    std::string_view run = text.substr(start, end - start);
    std::optional<KeyNumber> value = digits ? value_of(run) : std::nullopt;
    if (value) {
      key.push_back({*value});
    } else {
      std::vector<KeyNumber> bytes;
      for (char c : run) bytes.push_back(static_cast<unsigned char>(c));
      key.push_back(std::move(bytes));
    }
    start = end;
  }
  return key;
}

}  // namespace tambrelon::list_ports
