#include <array>
#include <optional>

#include "panel/maintenance.h"
#include "protocol/command_set.h"

namespace varlo {

namespace {

// A mode report is exactly E6 E3 03 m; anything else is no answer at all.
std::optional<std::uint8_t> ReceiveModeReport(HidDevice& channel) {
  std::array<std::uint8_t, kMaxPayload> payload{};
  int length = 0;
  if (!ReceivePacket(channel, payload, length, kReplyTries)) return std::nullopt;
  const ExpectedReply expected = OrderModeReqBoardReply();
  const std::span<const std::uint8_t> reply(payload.data(), static_cast<std::size_t>(length));
  if (reply.size() != expected.lead.size + 1 || !expected.Matches(reply)) return std::nullopt;
  return expected.Result(reply);
}

}  // namespace

bool EnterCommandMode(HidDevice& channel) {
  if (!SendPacket(channel, OrderModeReqBoard().Packet())) return false;
  const auto mode = ReceiveModeReport(channel);
  if (!mode) return false;
  if (*mode != 0) return true;

  // The panel is in normal mode: switch it and ask again. A failed send shows
  // as a missing answer, and only the mode the switch sets counts now.
  SendPacket(channel, OrderSetModeUpdate().Packet());
  channel.clock().Sleep(kCommandModeSwitchPause);
  SendPacket(channel, OrderModeReqBoard().Packet());
  const auto after = ReceiveModeReport(channel);
  return after && *after == kPanelUpdateMode;
}

bool EnterCommandModeForUnit(DeviceContext& device, DialogPort& port, InputDrain drain) {
  if (drain == InputDrain::AllInput)
    DrainInput(device.mainChannel);
  else
    DrainReports(device.mainChannel);
  const bool entered = EnterCommandMode(device.mainChannel);
  port.ReplaceLogWithBlank();
  if (!entered) {
    port.AppendLog(kLineCommandModeFailed, LogColor::Red);
    device.busy.store(false);
    return false;
  }
  port.AppendLog(kLineCommandModeEntered, LogColor::Black);
  return true;
}

CommandModeResult EnterCommandModeForTarget(DeviceContext& device, DialogPort& port, int targetIndex) {
  if (!NeedsCommandMode(targetIndex)) return CommandModeResult::NotRun;
  return EnterCommandModeForUnit(device, port, InputDrain::AllInput) ? CommandModeResult::Entered
                                                                     : CommandModeResult::Failed;
}

bool DeviceClaimed(const DeviceContext& device, bool workerRunning) {
  return device.busy.load() || workerRunning;
}

CommandModeResult OnCommandMode(DeviceContext& device, DialogPort& port, bool workerRunning) {
  if (DeviceClaimed(device, workerRunning)) return CommandModeResult::NotRun;
  DrainInput(device.mainChannel);
  const bool entered = EnterCommandMode(device.mainChannel);
  port.ReplaceLogWithBlank();
  if (entered) {
    port.AppendLog(kLineCommandModeEntered, LogColor::Black);
  } else {
    port.AppendLog(kLineCommandModeFailedPanelButton, LogColor::Red);
    device.busy.store(false);
  }
  return entered ? CommandModeResult::Entered : CommandModeResult::Failed;
}

}  // namespace varlo
