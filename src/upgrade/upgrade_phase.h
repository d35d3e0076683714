// The phase an upgrade is in, as a front-end names it beside its progress
// bar. The bar's position alone cannot tell: after the last page it stands
// still through the flash check and the restart.
#pragma once

#include <cstdint>
#include <string>

#include "upgrade/sequence.h"

namespace varlo {

enum class UpgradePhase { CommandMode, Versions, BootLoader, Erase, Write, FlashCheck, Restart };

struct PhaseAt {
  UpgradePhase phase = UpgradePhase::CommandMode;
  std::uint32_t page = 0;   // Write only: the page being sent, 1 to `pages`
  std::uint32_t pages = 0;  // Write only
};

// The phase of a run for target `targetIndex` (0 control panel, 1 master,
// 2 roll, 3 yaw) at progress position `position` of an image of `pages`
// pages. `step` is the step the master, roll and yaw sequence publishes
// (UpgradeStep::value); the control panel's transfer has no steps and sends
// pages from its first progress position on.
PhaseAt UpgradePhaseAt(int targetIndex, Step step, std::uint32_t position, std::uint32_t pages);

// "command-mode", "versions", "boot-loader", "erase", "write", "flash-check",
// "restart": for JSON.
const char* PhaseKeyword(UpgradePhase phase);

// For a person: "flash check", "writing page 3 of 9".
std::string PhaseText(const PhaseAt& at);

}  // namespace varlo
