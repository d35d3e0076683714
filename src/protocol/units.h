// The units that share the link, by address, and the window's target list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace varlo {

// Unit addresses.
inline constexpr std::uint8_t kHostAddress = 0xE6;
inline constexpr std::uint8_t kPanelAddress = 0xE3;  // "BOARD" in request names
inline constexpr std::uint8_t kMasterAddress = 0xE4;
inline constexpr std::uint8_t kRollAddress = 0xE1;
inline constexpr std::uint8_t kYawAddress = 0xE2;

// Target index (the window's target list) to unit address.
inline constexpr std::array<std::uint8_t, 4> UpgradeTargets = {kPanelAddress, kMasterAddress, kRollAddress,
                                                               kYawAddress};
inline constexpr int kTargetCount = static_cast<int>(UpgradeTargets.size());
inline constexpr int kPanelTargetIndex = 0;
static_assert(UpgradeTargets[kPanelTargetIndex] == kPanelAddress);

// The units' short names, in target order: what the emulator's record, its
// command line and the command-line tool call them.
inline constexpr std::array<std::string_view, 4> kUnitNames = {"panel", "master", "roll", "yaw"};

// The target index of a unit address or of a short name; none when unknown.
constexpr std::optional<std::size_t> TargetIndexOf(std::uint8_t address) {
  for (std::size_t i = 0; i < UpgradeTargets.size(); ++i)
    if (UpgradeTargets[i] == address) return i;
  return std::nullopt;
}
constexpr std::optional<std::size_t> TargetIndexOf(std::string_view name) {
  for (std::size_t i = 0; i < kUnitNames.size(); ++i)
    if (kUnitNames[i] == name) return i;
  return std::nullopt;
}

}  // namespace varlo
