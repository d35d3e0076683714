// What a unit runs: the one run-state type of host and emulator alike.
#pragma once

#include <cstdint>
#include <optional>

namespace varlo {

// The result byte of ORDER_RUN_STATE_RES (E6 T AA 03 s) is 0 or 1. Unknown is
// the host's own value for "no valid answer"; no unit ever sends it.
enum class UnitRunState : std::uint8_t {
  Application = 0,
  Bootloader = 1,
  Unknown = 3,
};

// The state a result byte names; Unknown for none or any other value.
constexpr UnitRunState RunStateFromByte(std::optional<std::uint8_t> result) {
  if (result == static_cast<std::uint8_t>(UnitRunState::Application)) return UnitRunState::Application;
  if (result == static_cast<std::uint8_t>(UnitRunState::Bootloader)) return UnitRunState::Bootloader;
  return UnitRunState::Unknown;
}

constexpr std::uint8_t RunStateByte(UnitRunState state) { return static_cast<std::uint8_t>(state); }

}  // namespace varlo
