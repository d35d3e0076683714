// What a command came to, and the one place that turns it into the tool's
// exit code. Commands never read their log lines back to decide.
#pragma once

#include <variant>

#include "app/outcomes.h"

namespace varlo::cli {

struct Listed {};           // the interfaces were listed
struct UsageProblem {};     // bad arguments, an unknown language
struct FileRefused {};      // the firmware file cannot be used
struct NoLink {             // no device answered, or it could not be opened
  bool ambiguous = false;   // "auto" met several free devices and took none
};
struct StateAsked {         // the run-state question on its own
  CommandModeResult commandMode = CommandModeResult::NotRun;
  UnitStateAnswer answer;
};
struct Checked {            // a firmware file looked at without a device
  bool accepted = false;
};
struct UpgradeEnded {
  LaunchOutcome launch;
  RunEnd end = RunEnd::Running;  // how a started run ended
  bool deviceRemoved = false;
};

using CommandOutcome = std::variant<Listed, UsageProblem, FileRefused, NoLink, CommandModeResult, StatusOutcome,
                                    StateAsked, ProbeOutcome, UpgradeEnded, Checked>;

int ExitCode(const CommandOutcome& outcome);

}  // namespace varlo::cli
