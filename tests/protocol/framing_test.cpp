/*
 * Pins the frame layout byte by byte, then takes the same layout back through the decoder. An
 * output report is a zero byte and 64 data bytes: AA 55, a type, the packet (0x68, length,
 * payload), the payload's CRC, zero fill, and in data bytes 60 to 63 the sum of the bytes before
 * them, high byte first. Commands go from MakePacket through EncodeCommandFrame, and hand-written
 * replies from ReplyData through DecodeReplyFrame. Replies have no leading zero byte, so their
 * indices are one lower than an output report's.
 */
#include "protocol/framing.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace varlo {
namespace {

std::span<const std::uint8_t, kInputDataSize> DataOf(const OutputReport& report) {
  return std::span<const std::uint8_t, kInputDataSize>(report.data() + 1, kInputDataSize);
}

// The sum is stored last, over whatever `head` holds, so a reply with one wrong byte still has a
// matching sum and must be refused for that byte itself. `head` must leave the last four bytes
// free.
InputData ReplyData(std::initializer_list<std::uint8_t> head) {
  InputData data{};
  std::copy(head.begin(), head.end(), data.begin());
  StoreReportSum(data);
  return data;
}

TEST(Crc16, CheckValueIsSentLowByteFirst) {
  const std::string digits = "123456789";
  const auto crc = Crc16({reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()});
  EXPECT_EQ(crc, 0x374B);  // CRC-16/MODBUS 0x4B37, its bytes exchanged
  EXPECT_EQ(Crc16({}), 0xFFFF);
}

TEST(EncodeCommandFrame, PanelModeQueryMatchesWorkedExample) {
  OutputReport report{};
  ASSERT_TRUE(EncodeCommandFrame(MakePacket({0xE3, 0xE6, 0x02}), report));
  std::vector<std::uint8_t> expected = {0x00, 0xAA, 0x55, 0x06, 0x68, 0x03, 0xE3, 0xE6, 0x02, 0x4B, 0x97};
  expected.resize(61, 0x00);
  // 0x041D is 1053, the sum of the ten bytes from AA to 97; the leading zero byte is not part of
  // the frame.
  expected.insert(expected.end(), {0x00, 0x00, 0x04, 0x1D});
  EXPECT_EQ(std::vector<std::uint8_t>(report.begin(), report.end()), expected);
  EXPECT_EQ(ReportSum(DataOf(report)), 1053U);
}

// Five bytes of prefix, 53 of payload and two of CRC make 60, so the sum follows at once with no
// fill between. One byte more would run into the sum.
TEST(EncodeCommandFrame, FiftyThreeBytesFillTheFrameExactly) {
  std::vector<std::uint8_t> payload(53);
  std::iota(payload.begin(), payload.end(), 1);
  OutputReport report{};
  ASSERT_TRUE(EncodeCommandFrame(MakePacket(payload), report));
  const auto data = DataOf(report);
  const std::uint16_t crc = Crc16(payload);
  EXPECT_EQ(data[58], crc >> 8);
  EXPECT_EQ(data[59], crc & 0xFF);
  EXPECT_EQ(data[57], 53);
  const std::uint32_t sum = ReportSum(data);
  EXPECT_EQ((std::uint32_t{data[60]} << 24) | (data[61] << 16) | (data[62] << 8) | data[63], sum);

  std::array<std::uint8_t, kMaxPayload> out{};
  int length = 0;
  InputData reply;
  EncodeFrame(FRAME_REPLY, MakePacket(payload), reply);
  ASSERT_TRUE(DecodeReplyFrame(reply, out, length));
  EXPECT_EQ(length, 53);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin()));
}

TEST(EncodeCommandFrame, RefusesMalformedPackets) {
  OutputReport report{};
  EXPECT_FALSE(EncodeCommandFrame(MakePacket(std::vector<std::uint8_t>(54, 1)), report));
  EXPECT_FALSE(EncodeCommandFrame(MakePacket(std::span<const std::uint8_t>{}), report));
  CommandPacket badStart = MakePacket({1, 2});
  badStart.bytes[0] = 0x69;
  EXPECT_FALSE(EncodeCommandFrame(badStart, report));
}

// BuildPacket takes an empty payload, but EncodeCommandFrame refuses the packet it gives, as the
// test above shows.
TEST(BuildPacket, LengthZeroGivesTwoBytes) {
  CommandPacket packet;
  EXPECT_TRUE(BuildPacket(packet, {}));
  EXPECT_EQ(packet.bytes[0], 0x68);
  EXPECT_EQ(packet.bytes[1], 0x00);
}

struct DecodeCase {
  const char* name;
  InputData data;
  bool accepted;
  int length;  // out-length after the call

  friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<DecodeCase> DecodeCases() {
  const InputData good = ReplyData({0xAA, 0x55, 0x07, 0x68, 0x04, 0xE6, 0xE3, 0x03, 0x01, 0x07, 0xAA});
  std::vector<DecodeCase> cases;
  cases.push_back({"worked_example", good, true, 4});

  // The length is 4 although the reply is refused: it is set before the CRC is compared. A caller
  // must go by the return value, not by the length.
  InputData swapped = ReplyData({0xAA, 0x55, 0x07, 0x68, 0x04, 0xE6, 0xE3, 0x03, 0x01, 0xAA, 0x07});
  cases.push_back({"crc_bytes_exchanged", swapped, false, 4});

  InputData echo = ReplyData({0xAA, 0x55, 0x06, 0x68, 0x04, 0xE6, 0xE3, 0x03, 0x01, 0x07, 0xAA});
  cases.push_back({"command_frame_echo", echo, false, 0});

  InputData badMagic = ReplyData({0xAB, 0x55, 0x07, 0x68, 0x04, 0xE6, 0xE3, 0x03, 0x01, 0x07, 0xAA});
  cases.push_back({"bad_magic", badMagic, false, 0});

  // Byte 20 lies past the CRC, which ends at byte 10. The stored sum stays 1008 while the bytes
  // now add up to 1009.
  InputData dirtyFill = good;
  dirtyFill[20] = 0x01;
  cases.push_back({"byte_in_zero_fill_breaks_sum", dirtyFill, false, 0});

  InputData filledAndSummed = good;
  filledAndSummed[20] = 0x01;
  StoreReportSum(filledAndSummed);
  cases.push_back({"fill_is_only_checked_by_sum", filledAndSummed, true, 4});

  cases.push_back({"length_zero", ReplyData({0xAA, 0x55, 0x07, 0x68, 0x00}), false, 0});
  cases.push_back({"length_54", ReplyData({0xAA, 0x55, 0x07, 0x68, 54}), false, 0});
  cases.push_back({"bad_start_byte", ReplyData({0xAA, 0x55, 0x07, 0x69, 0x04, 0xE6, 0xE3, 0x03, 0x01, 0x07, 0xAA}), false, 0});
  return cases;
}

class DecodeReplyFrameTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeReplyFrameTest, AcceptsOnlyWellFormedReplies) {
  const DecodeCase& c = GetParam();
  std::array<std::uint8_t, kMaxPayload> payload{};
  int length = 0;
  EXPECT_EQ(DecodeReplyFrame(c.data, payload, length), c.accepted);
  EXPECT_EQ(length, c.length);
  if (c.accepted) {
    EXPECT_EQ(payload[0], 0xE6);
    EXPECT_EQ(payload[3], 0x01);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeReplyFrameTest, ::testing::ValuesIn(DecodeCases()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(DecodeReplyFrame, WorkedReplySumIs1008) {
  const InputData good = ReplyData({0xAA, 0x55, 0x07, 0x68, 0x04, 0xE6, 0xE3, 0x03, 0x01, 0x07, 0xAA});
  EXPECT_EQ(good[60], 0x00);
  EXPECT_EQ(good[61], 0x00);
  EXPECT_EQ(good[62], 0x03);
  EXPECT_EQ(good[63], 0xF0);
}

TEST(FormatHex, GroupsOfThree) {
  const std::vector<std::uint8_t> bytes = {0xE6, 0xE4, 0xAA, 0x03, 0x01};
  EXPECT_EQ(FormatHex(bytes), "E6 E4 AA 03 01 ");
  EXPECT_EQ(FormatHex({}), "");
  // Each byte takes two digits and a blank, the last one too: 53 * 3 = 159.
  EXPECT_EQ(FormatHex(std::vector<std::uint8_t>(53, 0x0F)).size(), 159U);
}

}  // namespace
}  // namespace varlo
