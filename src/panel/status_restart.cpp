#include <array>
#include <string>

#include "panel/maintenance.h"
#include "protocol/command_set.h"

namespace varlo {

namespace {
// One read that takes up a reply still queued from an earlier exchange.
constexpr int kStaleReplyTries = 1;
}  // namespace

UnitStateAnswer AskUnitState(HidDevice& channel, std::uint8_t unit) {
  UnitStateAnswer answer;
  if (!SendPacket(channel, OrderRunStateReq(unit).Packet())) return answer;
  std::array<std::uint8_t, kMaxPayload> payload{};
  int length = 0;
  answer.result = StateQueryResult::NoReply;
  if (!ReceivePacket(channel, payload, length, kReplyTries)) return answer;
  answer.result = StateQueryResult::OtherReply;
  const std::span<const std::uint8_t> reply(payload.data(), static_cast<std::size_t>(length));
  const ExpectedReply expected = OrderRunStateRes(unit);
  if (!expected.Matches(reply)) return answer;
  answer.state = RunStateFromByte(expected.Result(reply));
  if (answer.state != UnitRunState::Unknown) answer.result = StateQueryResult::Answered;
  return answer;
}

UnitRunState QueryUnitState(HidDevice& channel, std::uint8_t unit) { return AskUnitState(channel, unit).state; }

StatusOutcome OnStatusRestart(DeviceContext& device, DialogPort& port, int targetIndex,
                              const TargetNames& names, bool workerRunning) {
  StatusOutcome outcome;
  if (DeviceClaimed(device, workerRunning)) return outcome;
  if (targetIndex < 0 || targetIndex >= kTargetCount) return outcome;
  outcome.ran = true;
  outcome.commandMode = EnterCommandModeForTarget(device, port, targetIndex);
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
      port.AppendLog(message, LogColor::Black);
      return outcome;
  }
  port.AppendLog(message, LogColor::Black);
  // The unit restarts at once and confirms nothing.
  outcome.restartSent = SendPacket(device.mainChannel, restart.Packet());
  if (!outcome.restartSent) port.AppendLog(kLineFailInSend, LogColor::Black);
  return outcome;
}

}  // namespace varlo
