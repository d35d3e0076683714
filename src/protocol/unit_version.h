// The six version bytes a unit reports (ORDER_VER_REQ_... bytes 3..8), and
// how people write them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varlo {

using UnitVersion = std::array<std::uint8_t, 6>;

// A unit that holds no application reports six bytes 0xFF.
inline constexpr UnitVersion kNoApplicationVersion = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// "01.02.03.04.05.06".
std::string FormatUnitVersion(const UnitVersion& version);
// Six hex bytes, separated by dots, colons, blanks or nothing.
std::optional<UnitVersion> ParseUnitVersion(std::string_view text);

}  // namespace varlo
