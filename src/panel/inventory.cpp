/*
 * Reads the state and version of the panel first, then of the units behind it, each through a
 * request and reply on the device's one channel. The panel comes before EnterCommandMode because
 * it answers without that mode. Input is drained ahead of the exchanges so that an old reply isn't
 * taken for a new one.
 */
#include "panel/inventory.h"

#include "protocol/command_set.h"

namespace varlo {

namespace {
constexpr std::size_t kVersionOffset = 3;
}  // namespace

std::optional<UnitVersion> ReadUnitVersion(HidDevice& channel, std::uint8_t unit) {
  const ExpectedReply expected = OrderVerReqReply(unit);
  for (int attempt = 0; attempt < kVersionAttempts; ++attempt) {
    DrainReports(channel);
    if (!SendPacket(channel, OrderVerReq(unit).Packet())) return std::nullopt;
    std::array<std::uint8_t, kMaxPayload> payload{};
    int length = 0;
    if (!ReceivePacket(channel, payload, length, kReplyTries)) continue;
    const std::span<const std::uint8_t> reply(payload.data(), static_cast<std::size_t>(length));
    // With six version bytes a reply needs at least 3 + 6 = 9 bytes, so the copy below stays
    // inside it; a shorter or foreign reply costs one attempt.
    if (!expected.Matches(reply) || reply.size() < kVersionOffset + UnitVersion{}.size()) continue;
    UnitVersion version{};
    std::copy_n(reply.begin() + kVersionOffset, version.size(), version.begin());
    return version;
  }
  return std::nullopt;
}

DeviceInventory ReadInventory(LinkedDevice& device) {
  DeviceInventory inventory;
  HidDevice& channel = device.Channel();
  DrainInput(channel);
  UnitInventory& panel = inventory.units[kPanelTargetIndex];
  panel.state = AskUnitState(channel, kPanelAddress);
  panel.version = ReadUnitVersion(channel, kPanelAddress);

  DrainInput(channel);
  inventory.commandMode = EnterCommandMode(channel);
  // The entries not asked keep their defaults: no version, state Unknown, result SendFailed.
  if (!inventory.commandMode) return inventory;
  for (int target = 1; target < kTargetCount; ++target) {
    const std::uint8_t address = UpgradeTargets[static_cast<std::size_t>(target)];
    UnitInventory& unit = inventory.units[static_cast<std::size_t>(target)];
    DrainReports(channel);
    unit.state = AskUnitState(channel, address);
    unit.version = ReadUnitVersion(channel, address);
  }
  return inventory;
}

}  // namespace varlo
