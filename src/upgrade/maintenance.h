// The control panel's maintenance actions (command-mode entry, run-state
// query and restart, reply probe) and the command-mode entry they share with
// the upgrade launch: the panel's procedures with their log lines.
//
// Everything here runs on the window's thread and blocks it while it waits
// for the device (a few seconds at most).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "link/linked_device.h"
#include "panel/maintenance.h"
#include "upgrade/run_events.h"
#include "upgrade/run_lines.h"

namespace varlo {

// What a maintenance button did; the log lines say the same in words.
enum class CommandModeResult {
  NotRun,   // the device's claim was held: nothing was sent, the log is unchanged
  Entered,
  Failed,
};

struct StatusOutcome {
  bool ran = false;  // false: the claim was held or a bad index, nothing sent
  // Entered or Failed for a unit behind the control panel; NotRun for the
  // control panel itself, which needs no command mode.
  CommandModeResult commandMode = CommandModeResult::NotRun;
  UnitStateAnswer state;     // not asked when the command-mode entry failed
  bool restartSent = false;  // the restart request was written
};

struct ProbeOutcome {
  bool ran = false;
  CommandModeResult commandMode = CommandModeResult::NotRun;
  enum class Reply { NotAsked, SendFailed, NoReply, Received } reply = Reply::NotAsked;
  std::vector<std::uint8_t> payload;  // the reply's payload when Received
};

// How the input queue is emptied before a command-mode entry: the buttons
// drop everything queued, the upgrade launch only full reports.
enum class InputDrain { AllInput, FullReports };

// The entry that precedes every request to a unit behind the control panel:
// drain, EnterCommandMode, the log replaced by a blank, then the black success
// line or the red failure line.
bool EnterCommandModeForUnit(LinkedDevice& device, RunEvents& events, InputDrain drain);

// The step before a maintenance request to target `targetIndex`:
// EnterCommandModeForUnit with the whole input drained, or NotRun (nothing
// sent, the log unchanged) for the control panel.
CommandModeResult EnterCommandModeForTarget(LinkedDevice& device, RunEvents& events, int targetIndex);

// Button 1005: the control panel into command mode. Nothing at all while the
// device is claimed.
CommandModeResult SwitchToCommandMode(LinkedDevice& device, RunEvents& events);

// Button 1003: asks target `targetIndex` which program it runs and restarts
// it into the other. Nothing at all while the device is claimed or for an
// index outside 0..3.
StatusOutcome QueryStatusAndRestart(LinkedDevice& device, RunEvents& events, int targetIndex,
                                    const TargetNames& names);

// Button 1002: shows the target's raw answer to the run-state request in
// hexadecimal. Nothing at all while the device is claimed or for an index
// outside 0..3.
ProbeOutcome ProbeReply(LinkedDevice& device, RunEvents& events, int targetIndex,
                        const TargetNames& names);

}  // namespace varlo
