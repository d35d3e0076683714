// The control panel's maintenance actions (command-mode entry, run-state
// query and restart, reply probe) and the two device procedures they share
// with the upgrade launch.
//
// Everything here runs on the window's thread and blocks it while it waits
// for the device (a few seconds at most). Handlers talk to the window only
// through the DialogPort.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "link/device_context.h"
#include "platform/dialog_port.h"
#include "protocol/run_state.h"
#include "protocol/units.h"

namespace varlo {

// The four targets' names (UTF-8), index 0 control panel, 1 master, 2 roll,
// 3 yaw. They come from the first language block of the configuration and do
// not follow a language switch, so the caller hands them in.
using TargetNames = std::array<std::string, kTargetCount>;

// Fixed log lines; they are not part of the configurable language texts.
inline constexpr std::string_view kLineCommandModeEntered = "The control panel has entered command mode\r\n";
inline constexpr std::string_view kLineCommandModeFailedPanelButton = "控制面板无法进入指令模式\r\n";
inline constexpr std::string_view kLineCommandModeFailed = "The control panel cannot enter command mode\r\n";
inline constexpr std::string_view kLineStatusBoot = "The current status is BOOT, sending a restart request\r\n";
inline constexpr std::string_view kLineStatusApp = "The current status is APP, sending a restart request\r\n";
inline constexpr std::string_view kLineStatusQueryFailed = "Status query failed\r\n";
inline constexpr std::string_view kLineFailInSend = "fail in send\r\n";
inline constexpr std::string_view kLineNoDataReply = "No data reply\r\n";

// The switch to command mode takes effect in the panel only after a while.
inline constexpr Millis kCommandModeSwitchPause{1000};
inline constexpr int kReplyTries = 10;

// How a run-state question ended. A request that could not be written is the
// link's failure; a reply that names no state is the device's answer.
enum class StateQueryResult {
  Answered,    // a valid reply with state 0 or 1
  OtherReply,  // a reply frame came, but not E6 u AA 03 s with s 0 or 1
  NoReply,     // the request went out, no reply frame within the tries
  SendFailed,  // the request could not be written
};

struct UnitStateAnswer {
  UnitRunState state = UnitRunState::Unknown;  // Application or Bootloader only when Answered
  StateQueryResult result = StateQueryResult::SendFailed;
};

// True when the control panel reports command mode at the end: any non-zero
// mode as first answer, or exactly mode 1 after a switch from mode 0. Blocks
// up to about 4 s. Callers empty the input queue first.
bool EnterCommandMode(HidDevice& channel);

// The run state of unit `unit`; blocks up to about 1.5 s.
UnitRunState QueryUnitState(HidDevice& channel, std::uint8_t unit);
// The same question, with how it ended.
UnitStateAnswer AskUnitState(HidDevice& channel, std::uint8_t unit);

// What a maintenance button did; the log lines say the same in words.
enum class CommandModeResult {
  NotRun,   // the device was claimed: nothing was sent, the log is unchanged
  Entered,
  Failed,
};

struct StatusOutcome {
  bool ran = false;  // false: claimed device or bad index, nothing sent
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
// line or the red failure line. A failure also clears `busy`.
bool EnterCommandModeForUnit(DeviceContext& device, DialogPort& port, InputDrain drain);

// Whether requests to target `targetIndex` pass through the control panel and
// so need command mode first; the panel itself answers without it.
constexpr bool NeedsCommandMode(int targetIndex) { return targetIndex != kPanelTargetIndex; }

// The step before a maintenance request to target `targetIndex`:
// EnterCommandModeForUnit with the whole input drained, or NotRun (nothing
// sent, the log unchanged) for the control panel.
CommandModeResult EnterCommandModeForTarget(DeviceContext& device, DialogPort& port, int targetIndex);

// Whether the device is claimed: by an upgrade (`busy`) or by a worker that
// has not yet ended (`workerRunning`, which may outlast `busy` when the device
// was removed and linked again during a run). The channel allows one reader
// and one writer, so no maintenance action may touch it meanwhile.
bool DeviceClaimed(const DeviceContext& device, bool workerRunning);

// Button 1005. Nothing at all while the device is claimed.
CommandModeResult OnCommandMode(DeviceContext& device, DialogPort& port, bool workerRunning);

// Button 1003: asks target `targetIndex` which program it runs and restarts
// it into the other. Nothing at all while the device is claimed or for an
// index outside 0..3.
StatusOutcome OnStatusRestart(DeviceContext& device, DialogPort& port, int targetIndex,
                              const TargetNames& names, bool workerRunning);

// Button 1002: shows the target's raw answer to the run-state request in
// hexadecimal. Nothing at all while the device is claimed or for an index
// outside 0..3.
ProbeOutcome OnReplyProbe(DeviceContext& device, DialogPort& port, int targetIndex,
                          const TargetNames& names, bool workerRunning);

}  // namespace varlo
