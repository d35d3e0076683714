// The three maintenance buttons' actions. They write the window's lines and
// return what happened; the exit code comes from the latter.
#include "cli/command.h"
#include "cli/outcome.h"
#include "protocol/framing.h"
#include "upgrade/maintenance.h"

namespace varlo::cli {

namespace {

// Device() is used only after Link() succeeded; a failed link ends here with its own exit code and
// without a state field.
int CmdRestart(Session& session, int target) {
  const std::optional<std::string> keyword = TargetKeyword(target);
  if (!session.Link()) return session.Finish("restart", ExitCode(session.LinkFailure()), keyword);
  const StatusOutcome outcome = QueryStatusAndRestart(session.Device(), session.Port(), target, session.TargetNames());
  const bool answered = outcome.state.result == StateQueryResult::Answered;
  // The state counts only when the query was answered; with another result the field says
  // "unknown", whatever outcome.state.state holds.
  return session.Finish("restart", ExitCode(outcome), keyword,
                        {{"state", answered ? RunStateName(outcome.state.state) : "unknown"}});
}

int CmdProbe(Session& session, int target) {
  const std::optional<std::string> keyword = TargetKeyword(target);
  if (!session.Link()) return session.Finish("probe", ExitCode(session.LinkFailure()), keyword);
  const ProbeOutcome outcome = ProbeReply(session.Device(), session.Port(), target, session.TargetNames());
  // Without a received payload the result carries no reply field, so a script can tell silence
  // from an empty reply.
  if (outcome.reply != ProbeOutcome::Reply::Received) return session.Finish("probe", ExitCode(outcome), keyword);
  // Trailing spaces are cut from the hex text, so "0a 0b " would be reported as "0a 0b". An empty
  // payload text passes the loop untouched.
  std::string reply = FormatHex(outcome.payload);
  while (!reply.empty() && reply.back() == ' ') reply.pop_back();
  return session.Finish("probe", ExitCode(outcome), keyword, {{"reply", reply}});
}

int CmdCommandMode(Session& session) {
  if (!session.Link()) return session.Finish("command-mode", ExitCode(session.LinkFailure()));
  const CommandModeResult outcome = SwitchToCommandMode(session.Device(), session.Port());
  return session.Finish("command-mode", ExitCode(outcome));
}

// Has its own class because CmdCommandMode takes no target, while UnitCommand below wraps
// functions that do.
class CommandModeCommand final : public SessionCommand {
public:
  void AddOptions(CLI::App&) override {}

protected:
  int Run(Session& session, const Invocation&) override { return CmdCommandMode(session); }
};

}  // namespace

// The function is a template argument, so CmdRestart and CmdProbe must keep the same signature:
// session and target index in, exit code out.
std::unique_ptr<Command> MakeRestartCommand() { return std::make_unique<UnitCommand<CmdRestart>>(); }
std::unique_ptr<Command> MakeProbeCommand() { return std::make_unique<UnitCommand<CmdProbe>>(); }
std::unique_ptr<Command> MakeCommandModeCommand() { return std::make_unique<CommandModeCommand>(); }

}  // namespace varlo::cli
