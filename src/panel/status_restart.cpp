#include <array>
#include <string>

#include "panel/maintenance.h"
#include "protocol/command_set.h"

namespace varlo {

namespace {
// One read that takes up a reply still queued from an earlier exchange.
constexpr int kStaleReplyTries = 1;
}  // namespace

UnitRunState QueryUnitState(HidDevice& channel, std::uint8_t unit) {
  if (!SendPacket(channel, OrderRunStateReq(unit).Packet())) return RUN_STATE_UNKNOWN;
  std::array<std::uint8_t, kMaxPayload> payload{};
  int length = 0;
  if (!ReceivePacket(channel, payload, length, kReplyTries)) return RUN_STATE_UNKNOWN;
  const std::span<const std::uint8_t> reply(payload.data(), static_cast<std::size_t>(length));
  const ExpectedReply expected = OrderRunStateRes(unit);
  if (!expected.Matches(reply)) return RUN_STATE_UNKNOWN;
  return RunStateFromByte(expected.Result(reply));
}

void OnStatusRestart(DeviceContext& device, DialogPort& port, int targetIndex,
                     const TargetNames& names, bool workerRunning) {
  if (DeviceClaimed(device, workerRunning)) return;
  if (targetIndex < 0 || targetIndex >= kTargetCount) return;
  if (targetIndex != kPanelTargetIndex &&
      !EnterCommandModeForUnit(device, port, InputDrain::AllInput))
    return;

  const std::uint8_t unit = UpgradeTargets[static_cast<std::size_t>(targetIndex)];
  std::string message = names[static_cast<std::size_t>(targetIndex)];

  std::array<std::uint8_t, kMaxPayload> stale{};
  int staleLength = 0;
  ReceivePacket(device.mainChannel, stale, staleLength, kStaleReplyTries);

  Payload restart;
  switch (QueryUnitState(device.mainChannel, unit)) {
    case RUN_STATE_BOOTLOADER:
      message += kLineStatusBoot;
      restart = OrderNormal(unit);
      break;
    case RUN_STATE_APPLICATION:
      message += kLineStatusApp;
      restart = OrderBootloader(unit);
      break;
    case RUN_STATE_UNKNOWN:
      message += kLineStatusQueryFailed;
      port.AppendLog(message, LogColor::Black);
      return;
  }
  port.AppendLog(message, LogColor::Black);
  // The unit restarts at once and confirms nothing.
  if (!SendPacket(device.mainChannel, restart.Packet()))
    port.AppendLog(kLineFailInSend, LogColor::Black);
}

}  // namespace varlo
