/*
 * Sorts the steps of an upgrade into phases and turns a phase and a raw progress position into a
 * page count and wording. PhaseOfStep covers the step sequence, UpgradePhaseAt builds the PhaseAt
 * value that PhaseText prints, and PhaseKeyword gives the fixed spelling of a phase. Nothing here
 * keeps state, so the functions can be called in any order.
 */
#include "upgrade/upgrade_phase.h"

#include <algorithm>

#include "protocol/units.h"

namespace varlo {

UpgradePhase PhaseOfStep(Step step) {
  switch (step) {
    case Step::PanelUpdateMode: return UpgradePhase::CommandMode;  // the control panel into its update mode
    case Step::PanelVersion:
    case Step::MasterVersion:
    case Step::RollVersion:
    case Step::YawVersion: return UpgradePhase::Versions;
    case Step::Bootloader:
    case Step::FirmwareInfo: return UpgradePhase::BootLoader;  // into it, then the geometry it takes
    case Step::Erase: return UpgradePhase::Erase;
    case Step::FirstPage:
    case Step::PageInfo:
    case Step::BlockData:
    case Step::Write: return UpgradePhase::Write;
    case Step::CrcCheck: return UpgradePhase::FlashCheck;
    case Step::Restart: return UpgradePhase::Restart;
  }
  // A step that matches no case ends as Restart; with no default label, a compiler that checks
  // enum switches can still report an enumerator left out.
  return UpgradePhase::Restart;
}

PhaseAt UpgradePhaseAt(int targetIndex, UpgradePhase told, std::uint32_t position, std::uint32_t pages) {
  PhaseAt at;
  std::uint32_t page = 0;
  if (targetIndex == kPanelTargetIndex) {
    // Position b + 1 while page b is sent.
    at.phase = UpgradePhase::Write;
    page = position;
  } else {
    at.phase = told;
    // Position kProgressFirstPage + 2 is page 3. The comparison comes first because the
    // subtraction is unsigned and would wrap for an earlier position, which is shown as page 1
    // instead.
    page = position >= kProgressFirstPage ? position - kProgressFirstPage + 1 : 1;
  }
  if (at.phase == UpgradePhase::Write) {
    at.pages = pages;
    // For an image of 0 pages the lower bound drops to 0 as well, because std::clamp is undefined
    // when its low bound exceeds its high one. Page 12 of 9 becomes 9.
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
