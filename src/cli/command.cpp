/*
 * Builds the session and puts each SessionCommand through the same gates before its Run: texts
 * loaded, the command's own UsageError, then --device all and --profile against its Takes hooks.
 * The first gate that fails gives the exit code, so Run can rely on both options being accepted.
 */
#include "cli/command.h"

#include "cli/commands.h"
#include "cli/outcome.h"

namespace varlo::cli {

namespace {
constexpr const char* kProfileUsage = "--profile goes with --device all upgrade, without a FILE or --target";
}  // namespace

int SessionCommand::Execute(const Invocation& invocation) {
  Session session(invocation.options, invocation.out, invocation.err, invocation.source);
  if (!session.LoadTexts()) return session.Finish(invocation.name, ExitCode(UsageProblem{}));
  // UsageError has already said what is wrong, so its code is returned without Finish.
  if (const std::optional<int> exit = UsageError(invocation)) return *exit;
  if (invocation.options.device == kDeviceAll && !TakesDeviceAll()) {
    session.Error("--device all goes with upgrade (a firmware file with --target, or a release) and versions only");
    return session.Finish(invocation.name, ExitCode(UsageProblem{}));
  }
  if (!invocation.options.profile.empty() && !TakesProfile()) {
    session.Error(kProfileUsage);
    return session.Finish(invocation.name, ExitCode(UsageProblem{}));
  }
  return Run(session, invocation);
}

}  // namespace varlo::cli
