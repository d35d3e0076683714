/*
 * Converts a six-byte version to dotted upper-case hex and back, the parser being looser than the
 * formatter.
 */
#include "protocol/unit_version.h"

#include <cstdio>

namespace varlo {

std::string FormatUnitVersion(const UnitVersion& version) {
  std::string text;
  for (std::size_t i = 0; i < version.size(); ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", version[i]);
    if (i > 0) text += '.';
    text += digits;
  }
  return text;
}

std::optional<UnitVersion> ParseUnitVersion(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c == '.' || c == ':' || c == ' ') continue;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
    digits.push_back(c);
  }
  // Separators were dropped wherever they stood, so only the count of twelve digits decides:
  // "010203040506" passes, "1.2.3.4.5.6" does not. It also keeps stoul below from throwing.
  if (digits.size() != 2 * UnitVersion{}.size()) return std::nullopt;
  UnitVersion version{};
  for (std::size_t i = 0; i < version.size(); ++i)
    version[i] = static_cast<std::uint8_t>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
  return version;
}

}  // namespace varlo
