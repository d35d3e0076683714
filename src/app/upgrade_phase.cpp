#include "app/upgrade_phase.h"

#include <algorithm>

#include "panel/maintenance.h"

namespace varlo {

namespace {
// The sequence's progress position is its current page plus this.
constexpr std::uint32_t kSequenceFirstPagePosition = 2;

// The sequence's steps, by the numbers its trace prints.
UpgradePhase PhaseOfStep(int step) {
  switch (step) {
    case 0: return UpgradePhase::CommandMode;  // the control panel into its update mode
    case 1: case 2: case 3: case 4: return UpgradePhase::Versions;
    case 5: case 6: return UpgradePhase::BootLoader;  // into it, then the geometry it takes
    case 7: return UpgradePhase::Erase;
    case 8: case 9: case 10: case 11: return UpgradePhase::Write;
    case 12: return UpgradePhase::FlashCheck;
    default: return UpgradePhase::Restart;
  }
}
}  // namespace

PhaseAt UpgradePhaseAt(int targetIndex, int step, std::uint32_t position, std::uint32_t pages) {
  PhaseAt at;
  std::uint32_t page = 0;
  if (targetIndex == kPanelTargetIndex) {
    // Position b + 1 while page b is sent.
    at.phase = UpgradePhase::Write;
    page = position;
  } else {
    at.phase = PhaseOfStep(step);
    page = position >= kSequenceFirstPagePosition ? position - kSequenceFirstPagePosition + 1 : 1;
  }
  if (at.phase == UpgradePhase::Write) {
    at.pages = pages;
    at.page = std::clamp<std::uint32_t>(page, std::min<std::uint32_t>(1, pages), pages);
  }
  return at;
}

const char* PhaseKeyword(UpgradePhase phase) {
  switch (phase) {
    case UpgradePhase::CommandMode: return "command-mode";
    case UpgradePhase::Versions: return "versions";
    case UpgradePhase::BootLoader: return "boot-loader";
    case UpgradePhase::Erase: return "erase";
    case UpgradePhase::Write: return "write";
    case UpgradePhase::FlashCheck: return "flash-check";
    case UpgradePhase::Restart: return "restart";
  }
  return "restart";
}

std::string PhaseText(const PhaseAt& at) {
  switch (at.phase) {
    case UpgradePhase::CommandMode: return "command mode";
    case UpgradePhase::Versions: return "reading versions";
    case UpgradePhase::BootLoader: return "boot loader";
    case UpgradePhase::Erase: return "erase";
    case UpgradePhase::Write:
      return "writing page " + std::to_string(at.page) + " of " + std::to_string(at.pages);
    case UpgradePhase::FlashCheck: return "flash check";
    case UpgradePhase::Restart: return "restart";
  }
  return {};
}

}  // namespace varlo
