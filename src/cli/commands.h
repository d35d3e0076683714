// The tool's entry, and what more than one of its commands uses. The
// commands themselves are in command_table.cpp, each in its own file.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/session.h"

namespace CLI {
class App;
}
namespace varlo {
struct ReleaseCheck;
}

namespace varlo::cli {

// `upgrade --device all`: every matching device at once.
struct StationCommand {
  int target = 1;
  std::string file;
  bool release = false;    // `file` is a release: every device gets all its units
  bool force = false;      // a release's units are upgraded even when current
  bool allowUnsigned = false;  // a release without a trusted signature
  bool allowOlder = false;     // a release older than what a device's unit runs
  bool loop = false;       // keep taking devices until Ctrl-C
  std::string logDir;      // per-run records and the station's summary; none when empty
  // The release as a profile checked it; CmdStation checks `file` itself
  // when null.
  std::shared_ptr<const ReleaseCheck> checked;
};
int CmdStation(Session& session, const StationCommand& command);
inline constexpr const char* kDeviceAll = "all";

// `--device all --profile FILE upgrade`: the profile's release (checked
// against the profile's SHA-256 and keys), log folder and upgrade on plug;
// `command` brings the rest of the command line.
int CmdStationFromProfile(Session& session, const std::string& path, StationCommand command);

// The whole tool; `argv` as main() gets it. `source`, when given, is the
// device instead of the one --device names. `replaying`: the run is a
// replay-check's rerun of a recorded command, which writes no history and
// no recording.
int RunCli(int argc, char** argv, std::ostream& out, std::ostream& err, std::shared_ptr<DeviceSource> source = {},
           bool replaying = false);

}  // namespace varlo::cli
