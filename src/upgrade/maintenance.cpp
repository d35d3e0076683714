/*
 * Runs short request-and-answer exchanges over the device's channel and tells how they went both
 * as log lines and in a returned result. The three button actions first give way to a held claim,
 * which keeps their packets and reads out of a running upgrade's exchange; the entry helpers make
 * no such check, so it rests with their caller. The two actions that take a target index pass
 * through the command-mode entry and stop when it fails, before the unit is asked anything.
 */
#include "upgrade/maintenance.h"

#include <array>
#include <string>

#include "protocol/command_set.h"

namespace varlo {

namespace {
// One read that takes up a reply still queued from an earlier exchange.
constexpr int kStaleReplyTries = 1;
}  // namespace

bool EnterCommandModeForUnit(LinkedDevice& device, RunEvents& events, InputDrain drain) {
  if (drain == InputDrain::AllInput)
    DrainInput(device.Channel());
  else
    DrainReports(device.Channel());
  const bool entered = EnterCommandMode(device.Channel());
  // Cleared only after the attempt, so the old lines stay while the device is waited for and the
  // result line starts the new log.
  events.ClearLog();
  if (!entered) {
    events.Log(LINE_COMMAND_MODE_FAILED);
    return false;
  }
  events.Log(LINE_COMMAND_MODE_ENTERED);
  return true;
}

CommandModeResult EnterCommandModeForTarget(LinkedDevice& device, RunEvents& events, int targetIndex) {
  if (!NeedsCommandMode(targetIndex)) return CommandModeResult::NotRun;
  return EnterCommandModeForUnit(device, events, InputDrain::AllInput) ? CommandModeResult::Entered
                                                                     : CommandModeResult::Failed;
}

CommandModeResult SwitchToCommandMode(LinkedDevice& device, RunEvents& events) {
  if (device.Claim().Held()) return CommandModeResult::NotRun;
  DrainInput(device.Channel());
  const bool entered = EnterCommandMode(device.Channel());
  events.ClearLog();
  events.Log(entered ? LINE_COMMAND_MODE_ENTERED : LINE_COMMAND_MODE_FAILED_PANEL_BUTTON);
  return entered ? CommandModeResult::Entered : CommandModeResult::Failed;
}

StatusOutcome QueryStatusAndRestart(LinkedDevice& device, RunEvents& events, int targetIndex,
                                    const TargetNames& names) {
  StatusOutcome outcome;
  if (device.Claim().Held()) return outcome;
  if (targetIndex < 0 || targetIndex >= kTargetCount) return outcome;
  outcome.ran = true;
  // Must come before this action's own log lines, since the entry clears the log. For the control
  // panel nothing is cleared and the lines are appended.
  outcome.commandMode = EnterCommandModeForTarget(device, events, targetIndex);
  if (outcome.commandMode == CommandModeResult::Failed) return outcome;

  const std::uint8_t unit = UpgradeTargets[static_cast<std::size_t>(targetIndex)];
  const std::string& name = names[static_cast<std::size_t>(targetIndex)];

  std::array<std::uint8_t, kMaxPayload> stale{};
  int staleLength = 0;
  // The result is ignored on purpose: a leftover reply taken up here can't be mistaken for the
  // answer to the state question below.
  ReceivePacket(device.Channel(), stale, staleLength, kStaleReplyTries);

  Payload restart;
  outcome.state = AskUnitState(device.Channel(), unit);
  // The restart goes to the program that is not running: a unit answering Bootloader gets
  // OrderNormal, one answering Application gets OrderBootloader.
  switch (outcome.state.state) {
    case UnitRunState::Bootloader:
      events.Log({LINE_UNIT_IN_BOOT, name});
      restart = OrderNormal(unit);
      break;
    case UnitRunState::Application:
      events.Log({LINE_UNIT_IN_APP, name});
      restart = OrderBootloader(unit);
      break;
    // Returns before the send, because `restart` is still unfilled and there is no known state to
    // switch from.
    case UnitRunState::Unknown:
      events.Log({LINE_UNIT_STATE_UNKNOWN, name});
      return outcome;
  }
  // The unit restarts at once and confirms nothing.
  outcome.restartSent = SendPacket(device.Channel(), restart.Packet());
  if (!outcome.restartSent) events.Log(LINE_RESTART_NOT_SENT);
  return outcome;
}

ProbeOutcome ProbeReply(LinkedDevice& device, RunEvents& events, int targetIndex,
                        const TargetNames& names) {
  ProbeOutcome outcome;
  if (device.Claim().Held()) return outcome;
  if (targetIndex < 0 || targetIndex >= kTargetCount) return outcome;
  outcome.ran = true;
  // Done before the entry, so the bar is reset even when command mode fails.
  events.ResetProgress();
  outcome.commandMode = EnterCommandModeForTarget(device, events, targetIndex);
  if (outcome.commandMode == CommandModeResult::Failed) return outcome;

  const std::uint8_t unit = UpgradeTargets[static_cast<std::size_t>(targetIndex)];
  const std::string& name = names[static_cast<std::size_t>(targetIndex)];

  // Empties queued reports first, because the first valid frame read below is shown as the unit's
  // answer.
  DrainReports(device.Channel());
  if (!SendPacket(device.Channel(), OrderRunStateReq(unit).Packet())) {
    events.Log({LINE_UNIT_NOT_SENT, name});
    outcome.reply = ProbeOutcome::Reply::SendFailed;
  } else {
    // Whatever valid reply frame comes first is shown as it is: the probe
    // exists to see what the unit really says.
    std::array<std::uint8_t, kMaxPayload> payload{};
    int length = 0;
    if (ReceivePacket(device.Channel(), payload, length, kReplyTries)) {
      // Covers just the `length` bytes received, not the whole buffer; the outcome gets its own
      // copy because the buffer ends with this block.
      const std::span<const std::uint8_t> reply(payload.data(), static_cast<std::size_t>(length));
      events.Log({LINE_UNIT_REPLY, name, FormatHex(reply)});
      outcome.reply = ProbeOutcome::Reply::Received;
      outcome.payload.assign(reply.begin(), reply.end());
    } else {
      events.Log({LINE_UNIT_NO_REPLY, name});
      outcome.reply = ProbeOutcome::Reply::NoReply;
    }
  }
  return outcome;
}

}  // namespace varlo
