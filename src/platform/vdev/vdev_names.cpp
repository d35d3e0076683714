/*
 * Converts between a device's numbers and name and their text form. The file-name functions only
 * add or strip the suffix and leave the rest to the stem functions, so sockets and pipes share one
 * grammar. Parsing is strict, while formatting writes the name unchecked, so a name with other
 * characters yields text that does not parse back.
 */
#include <algorithm>

#include "platform/vdev/vdev_backend.h"

// The names of virtual devices, the same for the sockets of POSIX systems
// and the pipes of Windows.
namespace varlo {

namespace {

constexpr std::string_view kSocketSuffix = ".sock";
constexpr int kHexDigits = 4;

// Exactly four digits are taken, so the value cannot overflow 16 bits: "572b" runs through 5, 87
// and 1394 to 22315. Upper-case digits are refused. On failure `value` may hold a partial result.
bool ParseHex4(std::string_view text, std::uint16_t& value) {
  if (text.size() != kHexDigits) return false;
  value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else return false;
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  return true;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

std::string Hex4(std::uint16_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(kHexDigits, '0');
  for (int i = kHexDigits - 1; i >= 0; --i, value = static_cast<std::uint16_t>(value >> 4)) text[i] = kDigits[value & 0xF];
  return text;
}

}  // namespace

std::optional<VirtualDeviceId> ParseVirtualDeviceStem(std::string_view stem) {
  // Three numbers and a dash each, then a name of at least one character.
  constexpr std::size_t kNameStart = 3 * (kHexDigits + 1);
  // kNameStart is 15, so a stem of 15 characters has no name and is refused. The check also keeps
  // the dash lookups below, at 4, 9 and 14, within the text.
  if (stem.size() <= kNameStart) return std::nullopt;
  VirtualDeviceId id;
  std::uint16_t* numbers[] = {&id.vendorId, &id.productId, &id.versionNumber};
  for (int i = 0; i < 3; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * (kHexDigits + 1);
    if (!ParseHex4(stem.substr(at, kHexDigits), *numbers[i]) || stem[at + kHexDigits] != '-')
      return std::nullopt;
  }
  // Dashes after the third belong to the name: "0483-572b-0200-my-dev" gives "my-dev".
  const std::string_view name = stem.substr(kNameStart);
  if (!std::all_of(name.begin(), name.end(), IsNameChar)) return std::nullopt;
  id.name = std::string(name);
  return id;
}

std::string VirtualDeviceStem(const VirtualDeviceId& id) {
  return Hex4(id.vendorId) + "-" + Hex4(id.productId) + "-" + Hex4(id.versionNumber) + "-" + id.name;
}

std::optional<VirtualDeviceId> ParseVirtualDeviceName(std::string_view fileName) {
  if (fileName.size() <= kSocketSuffix.size() ||
      fileName.substr(fileName.size() - kSocketSuffix.size()) != kSocketSuffix)
    return std::nullopt;
  fileName.remove_suffix(kSocketSuffix.size());
  return ParseVirtualDeviceStem(fileName);
}

std::string VirtualDeviceFileName(const VirtualDeviceId& id) { return VirtualDeviceStem(id) + std::string(kSocketSuffix); }

}  // namespace varlo
