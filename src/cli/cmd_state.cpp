/*
 * Asks one unit for its run state and reports it under the unit's name. The order matters: link
 * the device, enter command mode for the target, drain the channel, then ask. StateAsked collects
 * the results of the entry and the question, and the exit code is worked out from it.
 */
#include "cli/command.h"
#include "cli/outcome.h"
#include "upgrade/maintenance.h"
#include "protocol/command_set.h"

namespace varlo::cli {

namespace {

// Only the run-state question: the command-mode entry a unit behind the
// control panel needs, then the question; no restart.
int CmdState(Session& session, int target) {
  const std::optional<std::string> keyword = TargetKeyword(target);
  if (!session.Link()) return session.Finish("state", ExitCode(session.LinkFailure()), keyword);
  LinkedDevice& device = session.Device();
  StateAsked asked;
  asked.commandMode = EnterCommandModeForTarget(device, session.Port(), target);
  // After a failed entry the question is never sent, so the state is given as "unknown".
  if (asked.commandMode == CommandModeResult::Failed)
    return session.Finish("state", ExitCode(asked), keyword, {{"state", "unknown"}});
  // Reports still queued must go first, or one could be read as the answer.
  DrainReports(device.Channel());
  asked.answer = AskUnitState(device.Channel(), UpgradeTargets[static_cast<std::size_t>(target)]);
  const char* state = RunStateName(asked.answer.state);
  if (!session.Options().json)
    session.Out() << session.TargetNames()[static_cast<std::size_t>(target)] << ": " << state << '\n';
  return session.Finish("state", ExitCode(asked), keyword, {{"state", state}});
}

}  // namespace

std::unique_ptr<Command> MakeStateCommand() { return std::make_unique<UnitCommand<CmdState>>(); }

}  // namespace varlo::cli
