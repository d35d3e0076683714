/*
 * Maps each kind of command outcome to the tool's exit code through one visitor. std::visit needs
 * an overload for every alternative of CommandOutcome, so a new alternative without one does not
 * compile.
 */
#include "cli/outcome.h"

#include "cli/session.h"

namespace varlo::cli {

namespace {

struct ExitCodeOf {
  int operator()(const Listed&) const { return kExitOk; }
  int operator()(const UsageProblem&) const { return kExitUsage; }
  int operator()(const FileRefused&) const { return kExitUsage; }
  // Several free devices are a matter of the arguments, since the user must name one; otherwise
  // the device counts as absent.
  int operator()(const NoLink& noLink) const { return noLink.ambiguous ? kExitUsage : kExitNoDevice; }
  int operator()(const CommandModeResult& entered) const {
    return entered == CommandModeResult::Entered ? kExitOk : kExitFailed;
  }
  int operator()(const StatusOutcome& status) const {
    // Only Failed counts against the command mode here, so NotRun still allows success.
    const bool restarted = status.ran && status.commandMode != CommandModeResult::Failed &&
                           status.state.result == StateQueryResult::Answered && status.restartSent;
    return restarted ? kExitOk : kExitFailed;
  }
  int operator()(const StateAsked& asked) const {
    return asked.commandMode != CommandModeResult::Failed && asked.answer.result == StateQueryResult::Answered
               ? kExitOk
               : kExitFailed;
  }
  int operator()(const ProbeOutcome& probe) const {
    return probe.reply == ProbeOutcome::Reply::Received ? kExitOk : kExitFailed;
  }
  // An image that was examined and not accepted is a failure, whereas FileRefused gives the usage
  // code.
  int operator()(const Checked& checked) const { return checked.accepted ? kExitOk : kExitFailed; }
  int operator()(const UpgradeEnded& upgrade) const {
    // A link that went away is the device's absence, whatever the run said.
    if (upgrade.deviceRemoved || upgrade.launch.result == LaunchResult::NotConnected) return kExitNoDevice;
    // Both are needed: a launch that never started leaves end at Running.
    const bool done = upgrade.launch.result == LaunchResult::Started && upgrade.end == RunEnd::Done;
    return done ? kExitOk : kExitFailed;
  }
};

}  // namespace

int ExitCode(const CommandOutcome& outcome) { return std::visit(ExitCodeOf{}, outcome); }

}  // namespace varlo::cli
