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
  bool release = false;    // `file` is a release: every device gets all its units
  bool force = false;      // a release's units are upgraded even when current
  bool loop = false;       // keep taking devices until Ctrl-C
  std::string logDir;      // per-run records and the station's summary; none when empty
};
int CmdStation(Session& session, const StationCommand& command);
inline constexpr const char* kDeviceAll = "all";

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
// device instead of the one --device names.
int RunCli(int argc, char** argv, std::ostream& out, std::ostream& err, std::shared_ptr<DeviceSource> source = {});

}  // namespace varlo::cli
