/*
 * Asks a freshly restarted unit for its run state until it reports its application or the tries
 * run out. Both drains clear old input, so that an earlier reply is not taken for the new answer.
 */
#include "cli/restart_check.h"

#include "link/channel.h"
#include "panel/maintenance.h"
#include "protocol/command_set.h"

namespace varlo::cli {

Verified VerifiedBy(int target, RunEnd end) { return VerifiedFor(target, end == RunEnd::Done); }

bool RestartConfirmed(DeviceContext& device, int target) {
  HidDevice& channel = device.mainChannel;
  const std::uint8_t unit = UpgradeTargets[static_cast<std::size_t>(target)];
  for (int attempt = 0; attempt < kRestartCheckTries; ++attempt) {
    // Three tries have two pauses between them, 1000 ms in all.
    if (attempt > 0) channel.clock().Sleep(kRestartCheckPause);
    DrainInput(channel);
    // A failed entry into command mode uses up this try.
    if (NeedsCommandMode(target) && !EnterCommandMode(channel)) continue;
    DrainReports(channel);
    if (AskUnitState(channel, unit).state == UnitRunState::Application) return true;
  }
  return false;
}

}  // namespace varlo::cli
