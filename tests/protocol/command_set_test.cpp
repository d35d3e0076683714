/*
 * Pins the wire bytes of the update commands and the rules for accepting their replies. Request
 * builders are compared byte for byte through a table. The reply builders give an expectation
 * instead: lead bytes that must match, and for some the index of a result byte read separately, so
 * a refusal still counts as a reply. The remaining tests cover the size limit on CRC checks, the
 * chunk bitmap and the layout of data blocks. No state is shared between tests.
 */
#include "protocol/command_set.h"

#include <gtest/gtest.h>

#include <vector>

namespace varlo {
namespace {

std::vector<std::uint8_t> Bytes(const Payload& p) { return {p.View().begin(), p.View().end()}; }
using V = std::vector<std::uint8_t>;

// One row per request. The name also becomes the test's suffix, so it must be unique and hold only
// letters, digits and underscores.
struct RequestCase {
  const char* name;
  Payload payload;
  V bytes;
  friend void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }
};

class RequestBytes : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestBytes, AreExact) { EXPECT_EQ(Bytes(GetParam().payload), GetParam().bytes); }

// Byte order differs by field: page_info sends the page 1 high byte first (00 01) but the CRC
// 0x1234 low byte first (34 12). In erase, 704 is 0x02C0 and goes out as 02 C0.
INSTANTIATE_TEST_SUITE_P(
    CommandSet, RequestBytes,
    ::testing::Values(
        RequestCase{"setmode_update", OrderSetModeUpdate(), {0xE3, 0xE6, 0x01, 0x01}},
        RequestCase{"mode_req_board", OrderModeReqBoard(), {0xE3, 0xE6, 0x02}},
        RequestCase{"ver_req_roll", OrderVerReq(kRollAddress), {0xE1, 0xE6, 0x04}},
        RequestCase{"mode_req_yaw", OrderModeReq(kYawAddress), {0xE2, 0xE6, 0x02}},
        RequestCase{"bootloader", OrderBootloader(kMasterAddress), {0xE4, 0xE6, 0xAA, 0x01}},
        RequestCase{"normal", OrderNormal(kMasterAddress), {0xE4, 0xE6, 0xAA, 0x02}},
        RequestCase{"run_state", OrderRunStateReq(kPanelAddress), {0xE3, 0xE6, 0xAA, 0x03}},
        RequestCase{"firmware_info", OrderFirmwareInfo(kMasterAddress, 0x0102),
                    {0xE4, 0xE6, 0xAA, 0x04, 0x01, 0x02, 0x10, 0x40}},
        RequestCase{"erase", OrderErase(kRollAddress, 704), {0xE1, 0xE6, 0xAA, 0x05, 0x00, 0x00, 0x02, 0xC0}},
        RequestCase{"state_req", OrderStateReq(kYawAddress), {0xE2, 0xE6, 0xAA, 0x06}},
        RequestCase{"page_info", OrderPageInfo(kMasterAddress, 1, 0x1234),
                    {0xE4, 0xE6, 0xAA, 0x07, 0x00, 0x01, 0x34, 0x12}},
        RequestCase{"write", OrderWrite(kMasterAddress, 0x0203), {0xE4, 0xE6, 0xAA, 0x09, 0x02, 0x03}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(CommandSet, TargetsMapIndexToAddress) {
  // The order is the contract here, not just the set of addresses: index 1 must give 0xE4.
  EXPECT_EQ(UpgradeTargets, (std::array<std::uint8_t, 4>{0xE3, 0xE4, 0xE1, 0xE2}));
}

TEST(CommandSet, PageInfoEchoSwapsAddresses) {
  const auto echo = OrderPageInfoEcho(OrderPageInfo(kMasterAddress, 1, 0x1234));
  EXPECT_EQ(Bytes(echo.lead), (V{0xE6, 0xE4, 0xAA, 0x07, 0x00, 0x01, 0x34, 0x12}));
  // A reply may run past the lead and still match, but one cut short of it may not.
  const V longer = {0xE6, 0xE4, 0xAA, 0x07, 0x00, 0x01, 0x34, 0x12, 0x99};
  EXPECT_TRUE(echo.Matches(longer));
  EXPECT_FALSE(echo.Matches(std::span(longer).first(7)));
}

TEST(CommandSet, ResultBytePositions) {
  EXPECT_EQ(OrderFirmwareInfoReply(kMasterAddress, 3).resultIndex, 8U);
  EXPECT_EQ(OrderEraseRes(kMasterAddress, 3).resultIndex, 8U);
  EXPECT_EQ(OrderWriteReply(kMasterAddress, 3).resultIndex, 6U);
  const std::vector<std::uint16_t> crcs(5, 0xABCD);
  // The result follows the CRC list: 7 bytes up to and including the count, then 5 CRCs of 2
  // bytes, gives index 17.
  EXPECT_EQ(OrderCrcCheckRes(kMasterAddress, 100, crcs)->resultIndex, 17U);

  const auto write = OrderWriteReply(kMasterAddress, 7);
  const V refused = {0xE6, 0xE4, 0xAA, 0x09, 0x00, 0x07, 0x01};
  EXPECT_TRUE(write.Matches(refused));  // a refusal matches; its result says no
  EXPECT_EQ(write.Result(refused), 1);
  // Six bytes end at index 5, so there is no result at index 6 to read.
  EXPECT_EQ(write.Result(std::span(refused).first(6)), std::nullopt);
}

TEST(CommandSet, RunStateReplyMustBeExactlyFiveBytes) {
  const auto expected = OrderRunStateRes(kRollAddress);
  const V five = {0xE6, 0xE1, 0xAA, 0x03, 0x01};
  const V six = {0xE6, 0xE1, 0xAA, 0x03, 0x01, 0x00};
  EXPECT_TRUE(expected.Matches(five));
  EXPECT_FALSE(expected.Matches(six));
  EXPECT_EQ(expected.Result(five), 1);
}

TEST(CommandSet, OnePageCrcCheck) {
  const std::vector<std::uint16_t> crcs = {0x1234};
  const auto request = OrderCrcCheck(kMasterAddress, 0, crcs);
  ASSERT_TRUE(request);
  EXPECT_EQ(Bytes(*request), (V{0xE4, 0xE6, 0xAA, 0x0A, 0x00, 0x00, 0x01, 0x34, 0x12}));
  EXPECT_EQ(Bytes(OrderCrcCheckRes(kMasterAddress, 0, crcs)->lead),
            (V{0xE6, 0xE4, 0xAA, 0x0A, 0x00, 0x00, 0x01, 0x34, 0x12}));
}

// A request takes 7 + 2n bytes for n CRCs. With 22 the reply's result sits at index 51 and fits;
// 24 would need 55 bytes, so even the request is refused.
TEST(CommandSet, CrcCheckLimits) {
  const std::vector<std::uint16_t> k22(22), k23(23), k24(24);
  EXPECT_TRUE(OrderCrcCheck(kMasterAddress, 703, k22));
  EXPECT_TRUE(OrderCrcCheckRes(kMasterAddress, 703, k22));
  // 23 segments: the request fits in 53 bytes, the reply's result byte cannot.
  ASSERT_TRUE(OrderCrcCheck(kMasterAddress, 735, k23));
  EXPECT_EQ(OrderCrcCheck(kMasterAddress, 735, k23)->size, 53U);
  EXPECT_FALSE(OrderCrcCheckRes(kMasterAddress, 735, k23));
  EXPECT_FALSE(OrderCrcCheck(kMasterAddress, 767, k24));
}

TEST(CommandSet, BitmapBitOrder) {
  std::array<std::uint8_t, 8> bytes{};
  WriteBitmap(1, bytes);  // chunk 0 is the lowest bit of b7
  EXPECT_EQ(bytes[7], 0x01);
  // The array still holds chunk 0's bit, so reading back bit 63 alone proves that a write replaces
  // the old bitmap rather than adding to it.
  WriteBitmap(std::uint64_t{1} << 63, bytes);  // chunk 63 the highest bit of b0
  EXPECT_EQ(bytes[0], 0x80);
  EXPECT_EQ(ReadBitmap(bytes), std::uint64_t{1} << 63);
  WriteBitmap(kAllChunks, bytes);
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 8>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(CommandSet, BlockDataAndBareChunk) {
  std::array<std::uint8_t, 16> data{};
  for (std::size_t i = 0; i < 16; ++i) data[i] = static_cast<std::uint8_t>(i);
  const Payload block = OrderBlockData(kYawAddress, 63, data);
  // Four header bytes, the chunk index at byte 4, then 16 data bytes at 5 to 20.
  EXPECT_EQ(block.size, 21U);
  EXPECT_EQ(Bytes(block)[4], 63);
  EXPECT_EQ(Bytes(block)[20], 15);
  EXPECT_EQ(Bytes(BareChunk(data)), V(data.begin(), data.end()));
}

}  // namespace
}  // namespace varlo
