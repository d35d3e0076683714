// The phase an upgrade is in, as a front-end names it beside its progress
// bar: the phase the run tells (RunEvents::Phase) with the page its progress
// stands at.
#pragma once

#include <cstdint>
#include <string>

#include "upgrade/sequence.h"

namespace varlo {

struct PhaseAt {
  UpgradePhase phase = UpgradePhase::CommandMode;
  std::uint32_t page = 0;   // Write only: the page being sent, 1 to `pages`
  std::uint32_t pages = 0;  // Write only
};

// The phase a step of the master, roll and yaw sequence belongs to.
UpgradePhase PhaseOfStep(Step step);

// The phase of a run for target `targetIndex` (0 control panel, 1 master,
// 2 roll, 3 yaw) that told `told` and stands at progress position
// `position` of an image of `pages` pages. The control panel's transfer
// sends pages from its first progress position on, whatever it told.
PhaseAt UpgradePhaseAt(int targetIndex, UpgradePhase told, std::uint32_t position, std::uint32_t pages);

// "command-mode", "versions", "boot-loader", "erase", "write", "flash-check",
// "restart": for JSON.
const char* PhaseKeyword(UpgradePhase phase);

// For a person: "flash check", "writing page 3 of 9".
std::string PhaseText(const PhaseAt& at);

}  // namespace varlo
