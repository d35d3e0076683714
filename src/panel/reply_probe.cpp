/*
 * Sends one run-state request to a chosen target and logs the raw reply as a single line,
 * returning the same result as data. The checks come first and leave the device alone; then
 * command mode is entered if the target needs it, and only after that does the request go out.
 * Unlike AskUnitState, it doesn't match the reply against an expected form.
 */
#include <array>
#include <string>

#include "panel/maintenance.h"
#include "protocol/command_set.h"

namespace varlo {

ProbeOutcome OnReplyProbe(DeviceContext& device, DialogPort& port, int targetIndex,
                          const TargetNames& names, bool workerRunning) {
  ProbeOutcome outcome;
  if (DeviceClaimed(device, workerRunning)) return outcome;
  if (targetIndex < 0 || targetIndex >= kTargetCount) return outcome;
  // Set only past both checks, so a caller can tell a refused probe from one that ran and got no
  // reply.
  outcome.ran = true;
  port.ResetProgress();
  outcome.commandMode = EnterCommandModeForTarget(device, port, targetIndex);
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
      // Copied out because `reply` only views the local payload buffer.
      outcome.payload.assign(reply.begin(), reply.end());
    } else {
      message += kLineNoDataReply;
      outcome.reply = ProbeOutcome::Reply::NoReply;
    }
  }
  port.AppendLog(message, LogColor::Black);
  return outcome;
}

}  // namespace varlo
