// The tool's commands: each drives one button of the window through the same
// code the window uses (check: the launch's own refusals, without a device),
// and returns the tool's exit code.
#pragma once

#include <memory>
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

struct StationProfileArgs {
  std::string release;
  std::vector<std::string> keyIds;
  std::string logDir;
  bool upgradeOnPlug = false;
  std::string output;
};
// `station-profile create`, filling `args` when parsed.
CLI::App* AddStationProfile(CLI::App& app, StationProfileArgs& args);
int CmdStationProfileCreate(Session& session, const StationProfileArgs& args);
// `--device all --profile FILE upgrade`: the profile's release (checked
// against the profile's SHA-256 and keys), log folder and upgrade on plug;
// `command` brings the rest of the command line.
int CmdStationFromProfile(Session& session, const std::string& path, StationCommand command);

struct ReplayCheckOptions {
  std::string recording;
  bool relaxed = false;
  std::string firmware;  // replaces the recorded firmware path when given
};
// Reruns the recording's command against the recording itself: exit 0 for
// the same conversation, 1 where it differs, 2 for an unusable recording.
int CmdReplayCheck(const ReplayCheckOptions& check, const GlobalOptions& options, std::ostream& out,
                   std::ostream& err);

// The whole tool; `argv` as main() gets it. `source`, when given, is the
// device instead of the one --device names. `replaying`: the run is a
// replay-check's rerun of a recorded command, which writes no history and
// no recording.
int RunCli(int argc, char** argv, std::ostream& out, std::ostream& err, std::shared_ptr<DeviceSource> source = {},
           bool replaying = false);

}  // namespace varlo::cli
