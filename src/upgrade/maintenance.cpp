#include "upgrade/maintenance.h"

#include <array>
#include <string>

#include "protocol/command_set.h"

namespace varlo {

namespace {
// One read that takes up a reply still queued from an earlier exchange.
constexpr int kStaleReplyTries = 1;
}  // namespace

bool EnterCommandModeForUnit(DeviceContext& device, RunEvents& events, InputDrain drain) {
  if (drain == InputDrain::AllInput)
    DrainInput(device.mainChannel);
  else
    DrainReports(device.mainChannel);
  const bool entered = EnterCommandMode(device.mainChannel);
  events.ClearLog();
  if (!entered) {
    events.Line(kLineCommandModeFailed, LogColor::Red);
    return false;
  }
  events.Line(kLineCommandModeEntered, LogColor::Black);
  return true;
}

CommandModeResult EnterCommandModeForTarget(DeviceContext& device, RunEvents& events, int targetIndex) {
  if (!NeedsCommandMode(targetIndex)) return CommandModeResult::NotRun;
  return EnterCommandModeForUnit(device, events, InputDrain::AllInput) ? CommandModeResult::Entered
                                                                     : CommandModeResult::Failed;
}

CommandModeResult SwitchToCommandMode(DeviceContext& device, RunEvents& events) {
  if (device.claim->Held()) return CommandModeResult::NotRun;
  DrainInput(device.mainChannel);
  const bool entered = EnterCommandMode(device.mainChannel);
  events.ClearLog();
  if (entered) {
    events.Line(kLineCommandModeEntered, LogColor::Black);
  } else {
    events.Line(kLineCommandModeFailedPanelButton, LogColor::Red);
  }
  return entered ? CommandModeResult::Entered : CommandModeResult::Failed;
}

StatusOutcome QueryStatusAndRestart(DeviceContext& device, RunEvents& events, int targetIndex,
                                    const TargetNames& names) {
  StatusOutcome outcome;
  if (device.claim->Held()) return outcome;
  if (targetIndex < 0 || targetIndex >= kTargetCount) return outcome;
  outcome.ran = true;
  outcome.commandMode = EnterCommandModeForTarget(device, events, targetIndex);
  if (outcome.commandMode == CommandModeResult::Failed) return outcome;

  const std::uint8_t unit = UpgradeTargets[static_cast<std::size_t>(targetIndex)];
  std::string message = names[static_cast<std::size_t>(targetIndex)];

  std::array<std::uint8_t, kMaxPayload> stale{};
  int staleLength = 0;
  ReceivePacket(device.mainChannel, stale, staleLength, kStaleReplyTries);

  Payload restart;
  outcome.state = AskUnitState(device.mainChannel, unit);
  switch (outcome.state.state) {
    case UnitRunState::Bootloader:
      message += kLineStatusBoot;
      restart = OrderNormal(unit);
      break;
    case UnitRunState::Application:
      message += kLineStatusApp;
      restart = OrderBootloader(unit);
      break;
    case UnitRunState::Unknown:
      message += kLineStatusQueryFailed;
      events.Line(message, LogColor::Black);
      return outcome;
  }
  events.Line(message, LogColor::Black);
  // The unit restarts at once and confirms nothing.
  outcome.restartSent = SendPacket(device.mainChannel, restart.Packet());
  if (!outcome.restartSent) events.Line(kLineFailInSend, LogColor::Black);
  return outcome;
}

ProbeOutcome ProbeReply(DeviceContext& device, RunEvents& events, int targetIndex,
                        const TargetNames& names) {
  ProbeOutcome outcome;
  if (device.claim->Held()) return outcome;
  if (targetIndex < 0 || targetIndex >= kTargetCount) return outcome;
  outcome.ran = true;
  events.ResetProgress();
  outcome.commandMode = EnterCommandModeForTarget(device, events, targetIndex);
  if (outcome.commandMode == CommandModeResult::Failed) return outcome;

  const std::uint8_t unit = UpgradeTargets[static_cast<std::size_t>(targetIndex)];
  std::string message = names[static_cast<std::size_t>(targetIndex)];

  DrainReports(device.mainChannel);
  if (!SendPacket(device.mainChannel, OrderRunStateReq(unit).Packet())) {
    message += kLineFailInSend;
    outcome.reply = ProbeOutcome::Reply::SendFailed;
  } else {
    // Whatever valid reply frame comes first is shown as it is: the probe
    // exists to see what the unit really says.
    std::array<std::uint8_t, kMaxPayload> payload{};
    int length = 0;
    if (ReceivePacket(device.mainChannel, payload, length, kReplyTries)) {
      const std::span<const std::uint8_t> reply(payload.data(), static_cast<std::size_t>(length));
      message += FormatHex(reply);
      message += "\r\n";
      outcome.reply = ProbeOutcome::Reply::Received;
      outcome.payload.assign(reply.begin(), reply.end());
    } else {
      message += kLineNoDataReply;
      outcome.reply = ProbeOutcome::Reply::NoReply;
    }
  }
  events.Line(message, LogColor::Black);
  return outcome;
}

}  // namespace varlo
