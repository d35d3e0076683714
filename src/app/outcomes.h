// What the dialog's handlers did, as values. The handlers still write their
// log lines; a front-end that must decide something (the command-line tool's
// exit code) reads these instead of reading its own log back.
#pragma once

#include "link/discovery.h"
#include "upgrade/maintenance.h"
#include "upgrade/launch.h"

namespace varlo {

// Button 1005.
using CommandModeOutcome = CommandModeResult;

// Button 1001: refused (and why), or started; a started run's end comes later
// (DialogModel::LastRunEnd, UpgradeLauncher::LastRunEnd).
using UpgradeOutcome = LaunchOutcome;

// StatusOutcome (button 1003) and ProbeOutcome (button 1002) come from the
// maintenance actions; LinkTick from the link timer.

// A run-state answer as a word, for reports and JSON.
inline const char* RunStateName(UnitRunState state) {
  switch (state) {
    case UnitRunState::Application: return "application";
    case UnitRunState::Bootloader: return "bootloader";
    default: return "unknown";
  }
}

}  // namespace varlo
