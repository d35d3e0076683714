// The names of the requests (ORDER_...), as the trace, the emulator's record
// and its fault options spell them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace varlo {

// The name of a command payload: "ORDER_ERASE", "ORDER_VER_REQ_MASTER", ...;
// "UNKNOWN" for a payload that is no request of the command set.
std::string_view RequestName(std::span<const std::uint8_t> payload);

}  // namespace varlo
