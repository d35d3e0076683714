#include <array>
#include <string>

#include "panel/maintenance.h"
#include "protocol/command_set.h"

namespace varlo {

void OnReplyProbe(DeviceContext& device, DialogPort& port, int targetIndex,
                  const TargetNames& names, bool workerRunning) {
  if (DeviceClaimed(device, workerRunning)) return;
  if (targetIndex < 0 || targetIndex >= kTargetCount) return;
  port.ResetProgress();
  if (targetIndex != kPanelTargetIndex &&
      !EnterCommandModeForUnit(device, port, InputDrain::AllInput))
    return;

  const std::uint8_t unit = UpgradeTargets[static_cast<std::size_t>(targetIndex)];
  std::string message = names[static_cast<std::size_t>(targetIndex)];

  DrainReports(device.mainChannel);
  if (!SendPacket(device.mainChannel, OrderRunStateReq(unit).Packet())) {
    message += kLineFailInSend;
  } else {
    // Whatever valid reply frame comes first is shown as it is: the probe
    // exists to see what the unit really says.
    std::array<std::uint8_t, kMaxPayload> payload{};
    int length = 0;
    if (ReceivePacket(device.mainChannel, payload, length, kReplyTries)) {
      message += FormatHex(std::span<const std::uint8_t>(payload.data(), static_cast<std::size_t>(length)));
      message += "\r\n";
    } else {
      message += kLineNoDataReply;
    }
  }
  port.AppendLog(message, LogColor::Black);
}

}  // namespace varlo
