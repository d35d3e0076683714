#include "cli/commands.h"
#include "panel/maintenance.h"
#include "protocol/command_set.h"

namespace varlo::cli {

namespace {
const char* StateName(UnitRunState state) {
  switch (state) {
    case RUN_STATE_APPLICATION: return "application";
    case RUN_STATE_BOOTLOADER: return "bootloader";
    default: return "unknown";
  }
}
}  // namespace

// Only the run-state question: the command-mode entry a unit behind the
// control panel needs, then the question; no restart.
int CmdState(Session& session, int target) {
  const std::optional<std::string> keyword = TargetKeyword(target);
  if (const int linked = session.Link(); linked != kExitOk) return session.Finish("state", linked, keyword);
  DeviceContext& device = session.Device();
  if (target != kPanelTargetIndex && !EnterCommandModeForUnit(device, session.Port(), InputDrain::AllInput))
    return session.Finish("state", kExitFailed, keyword, {{"state", "unknown"}});
  DrainReports(device.mainChannel);
  const auto state = QueryUnitState(device.mainChannel, UpgradeTargets[static_cast<std::size_t>(target)]);
  if (!session.Options().json)
    session.Out() << session.TargetNames()[static_cast<std::size_t>(target)] << ": " << StateName(state) << '\n';
  return session.Finish("state", state == RUN_STATE_UNKNOWN ? kExitFailed : kExitOk, keyword,
                        {{"state", StateName(state)}});
}

}  // namespace varlo::cli
