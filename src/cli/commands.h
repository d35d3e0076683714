// The tool's entry, and what more than one of its commands uses. The
// commands themselves are in command_table.cpp, each in its own file.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "cli/session.h"

namespace varlo::cli {

// `upgrade --device all`: every matching device at once.
struct StationCommand {
  int target = 1;
  std::string file;
  bool release = false;    // `file` is a release: every device gets all its units
  bool force = false;      // a release's units are upgraded even when current
  bool loop = false;       // keep taking devices until Ctrl-C
  std::string logDir;      // per-run records and the station's summary; none when empty
};
int CmdStation(Session& session, const StationCommand& command);
inline constexpr const char* kDeviceAll = "all";

// The whole tool; `argv` as main() gets it. `source`, when given, is the
// device instead of the one --device names.
int RunCli(int argc, char** argv, std::ostream& out, std::ostream& err, std::shared_ptr<DeviceSource> source = {});

}  // namespace varlo::cli
