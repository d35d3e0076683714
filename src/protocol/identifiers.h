// How the device shows itself among the system's HID interfaces.
#pragma once

#include <cstdint>

namespace varlo {

inline constexpr std::uint16_t kDeviceVendorId = 0x0483;
inline constexpr std::uint16_t kDeviceProductId = 0x572B;
inline constexpr std::uint16_t kDeviceVersion = 0x0200;

}  // namespace varlo
