// The three maintenance buttons. Their handlers write the window's lines and
// return what happened; the exit code comes from the latter.
#include "cli/command.h"
#include "cli/outcome.h"
#include "protocol/framing.h"
#include "panel/maintenance.h"

namespace varlo::cli {

namespace {

int CmdRestart(Session& session, int target) {
  const std::optional<std::string> keyword = TargetKeyword(target);
  if (!session.Link()) return session.Finish("restart", ExitCode(session.LinkFailure()), keyword);
  const StatusOutcome outcome = OnStatusRestart(session.Device(), session.Port(), target, session.TargetNames(), false);
  const bool answered = outcome.state.result == StateQueryResult::Answered;
  return session.Finish("restart", ExitCode(outcome), keyword,
                        {{"state", answered ? RunStateName(outcome.state.state) : "unknown"}});
}

int CmdProbe(Session& session, int target) {
  const std::optional<std::string> keyword = TargetKeyword(target);
  if (!session.Link()) return session.Finish("probe", ExitCode(session.LinkFailure()), keyword);
  const ProbeOutcome outcome = OnReplyProbe(session.Device(), session.Port(), target, session.TargetNames(), false);
  if (outcome.reply != ProbeOutcome::Reply::Received) return session.Finish("probe", ExitCode(outcome), keyword);
  std::string reply = FormatHex(outcome.payload);
  while (!reply.empty() && reply.back() == ' ') reply.pop_back();
  return session.Finish("probe", ExitCode(outcome), keyword, {{"reply", reply}});
}

int CmdCommandMode(Session& session) {
  if (!session.Link()) return session.Finish("command-mode", ExitCode(session.LinkFailure()));
  const CommandModeResult outcome = OnCommandMode(session.Device(), session.Port(), false);
  return session.Finish("command-mode", ExitCode(outcome));
}

class CommandModeCommand final : public SessionCommand {
public:
  void AddOptions(CLI::App&) override {}

protected:
  int Run(Session& session, const Invocation&) override { return CmdCommandMode(session); }
};

}  // namespace

std::unique_ptr<Command> MakeRestartCommand() { return std::make_unique<UnitCommand<CmdRestart>>(); }
std::unique_ptr<Command> MakeProbeCommand() { return std::make_unique<UnitCommand<CmdProbe>>(); }
std::unique_ptr<Command> MakeCommandModeCommand() { return std::make_unique<CommandModeCommand>(); }

}  // namespace varlo::cli
