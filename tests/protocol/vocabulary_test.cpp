// The parts of the vocabulary the host and the emulator both speak, one
// direction against the other: what one side encodes, the other decodes.
#include <gtest/gtest.h>

#include <string>

#include "protocol/command_set.h"
#include "protocol/identifiers.h"
#include "protocol/panel_frames.h"
#include "protocol/probe_frames.h"
#include "protocol/request_names.h"
#include "protocol/run_state.h"
#include "protocol/units.h"

namespace varlo {
namespace {

// The recordings name the device by the same three numbers, as 0483:572B:0200. Changing one here
// makes earlier recordings those of another device.
TEST(Identifiers, AreTheDevicesOwn) {
  EXPECT_EQ(kDeviceVendorId, 0x0483);
  EXPECT_EQ(kDeviceProductId, 0x572B);
  EXPECT_EQ(kDeviceVersion, 0x0200);
}

// A missing byte and the byte 3 both give Unknown, and Unknown is sent as 3, so the three states
// survive a round trip. A missing answer is not told apart from a unit that answers 3.
TEST(RunState, ResultBytesAndTheHostsUnknown) {
  EXPECT_EQ(RunStateFromByte(0), UnitRunState::Application);
  EXPECT_EQ(RunStateFromByte(1), UnitRunState::Bootloader);
  EXPECT_EQ(RunStateFromByte(3), UnitRunState::Unknown);
  EXPECT_EQ(RunStateFromByte(std::nullopt), UnitRunState::Unknown);
  EXPECT_EQ(RunStateByte(UnitRunState::Application), 0);
  EXPECT_EQ(RunStateByte(UnitRunState::Bootloader), 1);
  EXPECT_EQ(RunStateByte(UnitRunState::Unknown), 3);
}

// The position in UpgradeTargets is the target's index everywhere else: "master" is 1, and 0xE4
// stands at 1. Reordering the array would renumber the targets that releases and plans hold.
TEST(Units, NamesAndAddressesInTargetOrder) {
  EXPECT_EQ(UpgradeTargets, (std::array<std::uint8_t, 4>{0xE3, 0xE4, 0xE1, 0xE2}));
  EXPECT_EQ(TargetIndexOf("master"), 1U);
  EXPECT_EQ(TargetIndexOf(std::uint8_t{0xE2}), 3U);
  EXPECT_FALSE(TargetIndexOf("board"));
  // The braces give the literal the type of an address, which selects that overload. Something
  // that is no upgrade target gives no value, which differs from index 0, the first target.
  EXPECT_FALSE(TargetIndexOf(std::uint8_t{0xE6}));
}

TEST(ProbeFrames, IdentityQueryAndReply) {
  const OutputReport query = IdentityQueryReport();
  EXPECT_EQ(query[0], 0x00);
  EXPECT_EQ(query[1], 0xAA);
  EXPECT_EQ(query[2], 0x55);
  EXPECT_EQ(query[3], FRAME_IDENTITY_QUERY);
  EXPECT_EQ(query[64], 0xFF);  // the sum of AA and 55
  const InputData reply = IdentityReply("VARLO 1.0");
  const auto bytes = IdentityBytes(reply);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "VARLO 1.0");
  // A text too long keeps a zero before the sum.
  const InputData longReply = IdentityReply(std::string(80, 'x'));
  // Eighty characters are cut to kIdentityMax, and the sum is taken over the cut text, so the long
  // reply is still a valid one.
  EXPECT_EQ(IdentityBytes(longReply).size(), kIdentityMax);
  EXPECT_EQ(ReportSum(longReply), StoredReportSum(longReply));
}

// The probe's report must equal, in all its bytes, what the ordinary path makes of the same
// request. A change to the request or to the framing therefore has to reach both.
TEST(ProbeFrames, StateQueryIsThePanelsRunStateRequestWithoutPreamble) {
  OutputReport expected{};
  ASSERT_TRUE(EncodeCommandFrame(OrderRunStateReq(kPanelAddress).Packet(), expected));
  EXPECT_EQ(ProbeStateQueryReport(), expected);
}

TEST(PanelFrames, BlockHeaderEncodesAndDecodes) {
  // The four bytes of the page sum differ, so any exchange of their order shows. Page 200 does not
  // fit a signed byte and would come back negative from one.
  const OutputReport header = PanelBlockHeaderFrame(200, 0x01020304);
  const std::span<const std::uint8_t, kInputDataSize> data(header.data() + 1, kInputDataSize);
  const PanelBlockHeader decoded = DecodePanelBlockHeader(data);
  EXPECT_EQ(decoded.page, 200);
  EXPECT_EQ(decoded.pageSum, 0x01020304U);
  EXPECT_EQ(ReportSum(data), StoredReportSum(data));
}

// The third report is built by the same function with a type that is no acknowledgement, so the
// type alone decides.
TEST(PanelFrames, AcknowledgementsAreRecognised) {
  EXPECT_TRUE(IsPanelAcknowledgement(PanelAcknowledgement(FRAME_PANEL_START_ACK)));
  EXPECT_TRUE(IsPanelAcknowledgement(PanelAcknowledgement(FRAME_PANEL_BLOCK_ACK)));
  EXPECT_FALSE(IsPanelAcknowledgement(PanelAcknowledgement(FRAME_PANEL_BLOCK)));
}

struct NameCase {
  Payload request;
  const char* name;
};

// The version request has a name for each unit, while ORDER_MODE_REQ and ORDER_MODE_REQ_BOARD are
// also told apart. The two last rows are a command byte that is not in the set and a request too
// short to have one: both give "UNKNOWN" and must not read past the end.
TEST(RequestNames, EveryRequestOfTheCommandSet) {
  const std::array<std::uint8_t, kChunkSize> chunk{};
  const std::vector<NameCase> cases{
      {OrderSetModeUpdate(), "ORDER_SETMODE_UPDATE"},
      {OrderModeReqBoard(), "ORDER_MODE_REQ_BOARD"},
      {OrderModeReq(kMasterAddress), "ORDER_MODE_REQ"},
      {OrderVerReq(kPanelAddress), "ORDER_VER_REQ_BOARD"},
      {OrderVerReq(kMasterAddress), "ORDER_VER_REQ_MASTER"},
      {OrderVerReq(kRollAddress), "ORDER_VER_REQ_ROLL"},
      {OrderVerReq(kYawAddress), "ORDER_VER_REQ_YAW"},
      {OrderBootloader(kRollAddress), "ORDER_BOOTLOADER"},
      {OrderNormal(kRollAddress), "ORDER_NORMAL"},
      {OrderRunStateReq(kRollAddress), "ORDER_RUN_STATE_REQ"},
      {OrderFirmwareInfo(kRollAddress, 3), "ORDER_FIRMWARE_INFO"},
      {OrderErase(kRollAddress, 3), "ORDER_ERASE"},
      {OrderStateReq(kRollAddress), "ORDER_STATE_REQ"},
      {OrderPageInfo(kRollAddress, 0, 0), "ORDER_PAGE_INFO"},
      {OrderBlockData(kRollAddress, 0, chunk), "ORDER_BLOCK_DATA"},
      {OrderWrite(kRollAddress, 0), "ORDER_WRITE"},
      {Payload{kRollAddress, kHostAddress, 0x0B}, "UNKNOWN"},
      {Payload{kRollAddress, kHostAddress}, "UNKNOWN"},
  };
  for (const auto& c : cases) EXPECT_EQ(RequestName(c.request.View()), c.name) << FormatHex(c.request.View());
  const std::uint16_t crcs[] = {0x1234};
  // OrderCrcCheck gives its request behind a dereference, unlike the others, so it stands outside
  // the table.
  EXPECT_EQ(RequestName(OrderCrcCheck(kRollAddress, 0, crcs)->View()), "ORDER_CRC_CHECK");
}

// The expected bytes are compared as a prefix: a longer report with the same first five bytes
// matches, and a different fifth byte does not.
TEST(CommandSet, UnaddressedBootloaderReport) {
  const ExpectedReply report = UnaddressedBootloaderReport();
  const std::uint8_t exact[] = {0xE6, 0x00, 0xAA, 0x03, 0x10};
  const std::uint8_t longer[] = {0xE6, 0x00, 0xAA, 0x03, 0x10, 0x00};
  const std::uint8_t other[] = {0xE6, 0x00, 0xAA, 0x03, 0x01};
  EXPECT_TRUE(report.Matches(exact));
  EXPECT_TRUE(report.Matches(longer));
  EXPECT_FALSE(report.Matches(other));
}

}  // namespace
}  // namespace varlo
