/*
 * Asks a unit for its run state once, without a retry, and records how far the exchange got.
 */
#include <array>

#include "panel/maintenance.h"
#include "protocol/command_set.h"

namespace varlo {

UnitStateAnswer AskUnitState(HidDevice& channel, std::uint8_t unit) {
  UnitStateAnswer answer;
  if (!SendPacket(channel, OrderRunStateReq(unit).Packet())) return answer;
  std::array<std::uint8_t, kMaxPayload> payload{};
  int length = 0;
  // The result is set ahead of each step to what a failure there means, so every early return is
  // already right: SendFailed by default, then NoReply, then OtherReply, and Answered only for a
  // known state.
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

}  // namespace varlo
