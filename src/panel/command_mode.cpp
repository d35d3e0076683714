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

}  // namespace varlo
