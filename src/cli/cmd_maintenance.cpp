// The three maintenance buttons. Their handlers report only through log
// lines, which are fixed texts; the outcome is read back from those lines.
#include <algorithm>

#include "cli/commands.h"
#include "panel/maintenance.h"

namespace varlo::cli {

namespace {
bool EndsWith(const std::string& line, std::string_view tail) {
  return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

bool AnyLineEndsWith(const std::vector<std::string>& lines, std::string_view tail) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return EndsWith(l, tail); });
}

std::string WithoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}
}  // namespace

int CmdRestart(Session& session, int target) {
  const std::optional<std::string> keyword = TargetKeyword(target);
  if (const int linked = session.Link(); linked != kExitOk) return session.Finish("restart", linked, keyword);
  OnStatusRestart(session.Device(), session.Port(), target, session.TargetNames(), false);
  const auto lines = session.Port().Lines();
  std::vector<std::pair<std::string, std::string>> extra;
  if (AnyLineEndsWith(lines, kLineStatusBoot)) extra.emplace_back("state", "bootloader");
  if (AnyLineEndsWith(lines, kLineStatusApp)) extra.emplace_back("state", "application");
  const bool failed = extra.empty() || AnyLineEndsWith(lines, kLineFailInSend);
  if (extra.empty()) extra.emplace_back("state", "unknown");
  return session.Finish("restart", failed ? kExitFailed : kExitOk, keyword, extra);
}

int CmdProbe(Session& session, int target) {
  const std::optional<std::string> keyword = TargetKeyword(target);
  if (const int linked = session.Link(); linked != kExitOk) return session.Finish("probe", linked, keyword);
  OnReplyProbe(session.Device(), session.Port(), target, session.TargetNames(), false);
  const auto lines = session.Port().Lines();
  const std::string& name = session.TargetNames()[static_cast<std::size_t>(target)];
  // The probe's own line is the last: the target's name, then the reply.
  if (lines.empty() || lines.back().rfind(name, 0) != 0 || EndsWith(lines.back(), kLineNoDataReply) ||
      EndsWith(lines.back(), kLineFailInSend))
    return session.Finish("probe", kExitFailed, keyword);
  std::string reply = WithoutLineEnd(lines.back().substr(name.size()));
  while (!reply.empty() && reply.back() == ' ') reply.pop_back();
  return session.Finish("probe", kExitOk, keyword, {{"reply", reply}});
}

int CmdCommandMode(Session& session) {
  if (const int linked = session.Link(); linked != kExitOk) return session.Finish("command-mode", linked);
  OnCommandMode(session.Device(), session.Port(), false);
  const auto lines = session.Port().Lines();
  const bool entered = !lines.empty() && lines.back() == kLineCommandModeEntered;
  return session.Finish("command-mode", entered ? kExitOk : kExitFailed);
}

}  // namespace varlo::cli
