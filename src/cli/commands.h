// The tool's commands: each drives one button of the window through the same
// code the window uses (check: the launch's own refusals, without a device),
// and returns the tool's exit code.
#pragma once

#include <string>

#include "cli/session.h"

namespace varlo::cli {

int CmdList(Session& session, bool all);
int CmdUpgrade(Session& session, int target, const std::string& file);
int CmdCheck(Session& session, int target, const std::string& file);
int CmdState(Session& session, int target);
int CmdRestart(Session& session, int target);
int CmdProbe(Session& session, int target);
int CmdCommandMode(Session& session);

// `upgrade --device all`: every matching device at once.
struct StationCommand {
  int target = 1;
  std::string file;
  bool loop = false;       // keep taking devices until Ctrl-C
  std::string logDir;      // per-run records and the station's summary; none when empty
};
int CmdStation(Session& session, const StationCommand& command);
inline constexpr const char* kDeviceAll = "all";

// The whole tool; `argv` as main() gets it.
int RunCli(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace varlo::cli
