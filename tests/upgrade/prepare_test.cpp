/*
 * Pins down, byte for byte, the packets and reply patterns that are prepared from a firmware image
 * before an upgrade runs. SegmentCrcs yields one CRC per run of up to 32 pages,
 * PrepareFlashCrcCheck packs those into a request and its expected reply, and PrepareUpgrade
 * builds the full set for one target unit. A trace capture has to exist before the prepare call it
 * observes, because the tests compare the complete list of traced lines.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/recording_port.h"
#include "support/trace_capture.h"
#include "support/images.h"
#include "upgrade/flash_crc.h"
#include "upgrade/prepare.h"

namespace varlo {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Copies just the part of the payload that View covers, so a comparison checks the length as well
// as the bytes.
Bytes Of(const Payload& p) { return Bytes(p.View().begin(), p.View().end()); }

TEST(SegmentCrcs, OneErasedPageIsTheWorkedCheck) {
  const auto image = test::FilledImage(1, 0xFF);
  // The value is held so that sending its low byte first gives FE B0, the order seen in the
  // request below.
  EXPECT_EQ(SegmentCrcs(image), std::vector<std::uint16_t>{0xB0FE});

  const FlashCrcCheck check = PrepareFlashCrcCheck(kMasterAddress, image);
  // Both are dereferenced below, so an absent one has to stop the test here.
  ASSERT_TRUE(check.request && check.reply);
  EXPECT_EQ(Of(*check.request), (Bytes{0xE4, 0xE6, 0xAA, 0x0A, 0x00, 0x00, 0x01, 0xFE, 0xB0}));
  // The request with its two address bytes exchanged and one more byte at the end.
  const Bytes accepted{0xE6, 0xE4, 0xAA, 0x0A, 0x00, 0x00, 0x01, 0xFE, 0xB0, 0x00};
  EXPECT_TRUE(check.reply->Matches(accepted));
  EXPECT_EQ(check.reply->Result(accepted), 0);
}

// One image size with the segment count it gives, and whether the request and the reply each still
// fit in a packet.
struct SegmentCase {
  std::uint32_t pages;
  std::size_t segments;
  bool requestFits;
  bool replyFits;
};

class SegmentSplit : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(SegmentSplit, CoversThePagesInSegmentsOf32) {
  const auto c = GetParam();
  const auto image = test::PatternImage(c.pages);
  const auto crcs = SegmentCrcs(image);
  // Fatal on a mismatch, since back() on an empty list would be undefined.
  ASSERT_EQ(crcs.size(), c.segments);
  // The last segment covers exactly the pages left over.
  const std::size_t lastStart = (c.segments - 1) * 32 * kPageSize;
  // For 100 pages the last segment starts at page 96 and covers 4 pages.
  const std::uint16_t exchanged = Crc16(std::span(image.bytes).subspan(lastStart));
  // SegmentCrcs stores each CRC with its bytes swapped relative to Crc16, so sending low byte
  // first puts the high byte of Crc16 on the wire first.
  EXPECT_EQ(crcs.back(), static_cast<std::uint16_t>((exchanged << 8) | (exchanged >> 8)));

  const FlashCrcCheck check = PrepareFlashCrcCheck(kYawAddress, image);
  EXPECT_EQ(check.request.has_value(), c.requestFits);
  EXPECT_EQ(check.reply.has_value(), c.replyFits);
  if (check.request) {
    EXPECT_EQ(check.request->size, 7 + 2 * c.segments);
    // The page field holds the last page index, high byte first: 737 pages would give 736, or 02
    // E0.
    EXPECT_EQ(check.request->bytes[4] * 256 + check.request->bytes[5], static_cast<int>(c.pages - 1));
    EXPECT_EQ(check.request->bytes[6], c.segments);
  }
}

// The sizes sit on both sides of each boundary. With 23 segments the request takes 7 + 46 = 53
// bytes and fits, while the reply needs one byte more and does not; 24 segments are too many for
// both.
INSTANTIATE_TEST_SUITE_P(Pages, SegmentSplit,
                         ::testing::Values(SegmentCase{1, 1, true, true}, SegmentCase{32, 1, true, true},
                                           SegmentCase{33, 2, true, true}, SegmentCase{64, 2, true, true},
                                           SegmentCase{100, 4, true, true}, SegmentCase{704, 22, true, true},
                                           SegmentCase{705, 23, true, false}, SegmentCase{736, 23, true, false},
                                           SegmentCase{737, 24, false, false},
                                           SegmentCase{1024, 32, false, false}));

TEST(SegmentCrcs, CheckTooLongForAPacketStillShowsInTheTrace) {
  // 737 pages: 24 segments, a request of 55 bytes that no packet carries.
  // Whoever reads the trace must still see what could not be sent.
  test::TraceCapture trace;
  const auto image = test::PatternImage(737);
  const auto crcs = SegmentCrcs(image);
  ASSERT_EQ(crcs.size(), 24u);
  const FlashCrcCheck check = PrepareFlashCrcCheck(kMasterAddress, image);
  EXPECT_FALSE(check.request);

  // 02 E0 is 736, the last page index, and 0x18 is the 24 segments.
  Bytes request{0xE4, 0xE6, 0xAA, 0x0A, 0x02, 0xE0, 0x18};
  for (std::uint16_t crc : crcs) {
    request.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    request.push_back(static_cast<std::uint8_t>(crc >> 8));
  }
  Bytes reply = request;
  // The traced reply differs from the request only in the exchanged addresses; it has no trailing
  // result byte.
  std::swap(reply[0], reply[1]);
  EXPECT_EQ(trace.Lines(), (std::vector<std::string>{
                               "ORDER_CRC_CHECK:" + FormatHex(request),
                               "ORDER_CRC_CHECK_temp:E4 E6 AA 0A 02 E0 18 ",
                               "ORDER_CRC_CHECK_RES:" + FormatHex(reply),
                               "ORDER_CRC_CHECK_RES_temp:E6 E4 AA 0A 02 E0 18 ",
                           }));
}

TEST(SegmentCrcs, SecondSegmentOf33PagesIsPage32Alone) {
  const auto image = test::PatternImage(33);
  const auto crcs = SegmentCrcs(image);
  ASSERT_EQ(crcs.size(), 2u);
  // A segment of one page has the same CRC, in the same byte order, as that page's own record.
  EXPECT_EQ(crcs[1], PageCrc(image, 32));
}

TEST(PrepareUpgrade, BuildsEveryPacketForTheTarget) {
  test::RecordingPort port;
  test::TraceCapture trace;
  auto image = test::FilledImage(2, 0x00);
  // Page 0 stays zero and page 1 becomes erased flash, so the two page records must differ.
  std::fill(image.bytes.begin() + 1024, image.bytes.end(), 0xFF);

  const PreparedUpgrade p = PrepareUpgrade(kRollAddress, image, port);

  // Preparing resets the progress position and reports nothing else to the port.
  EXPECT_EQ(port.Events(), (std::vector<test::PortEvent>{{test::PortEvent::Progress, test::kProgressPosition, 0}}));
  EXPECT_EQ(p.target, kRollAddress);
  EXPECT_EQ(p.pageCount, 2u);
  ASSERT_EQ(p.pageRecords.size(), 2u);
  // The page CRCs of a zero page (0xD4BE) and an erased page (0xB0FE), low byte first.
  EXPECT_EQ(Of(p.pageRecords[0]), (Bytes{0xE1, 0xE6, 0xAA, 0x07, 0x00, 0x00, 0xBE, 0xD4}));
  EXPECT_EQ(Of(p.pageRecords[1]), (Bytes{0xE1, 0xE6, 0xAA, 0x07, 0x00, 0x01, 0xFE, 0xB0}));
  EXPECT_EQ(Of(p.bootloader), (Bytes{0xE1, 0xE6, 0xAA, 0x01}));
  EXPECT_EQ(Of(p.normal), (Bytes{0xE1, 0xE6, 0xAA, 0x02}));
  EXPECT_EQ(Of(p.modeReq), (Bytes{0xE1, 0xE6, 0x02}));
  EXPECT_EQ(Of(p.runStateReq), (Bytes{0xE1, 0xE6, 0xAA, 0x03}));
  EXPECT_EQ(Of(p.stateReq), (Bytes{0xE1, 0xE6, 0xAA, 0x06}));
  EXPECT_EQ(Of(p.firmwareInfo), (Bytes{0xE1, 0xE6, 0xAA, 0x04, 0x00, 0x02, 0x10, 0x40}));
  EXPECT_EQ(Of(p.erase), (Bytes{0xE1, 0xE6, 0xAA, 0x05, 0x00, 0x00, 0x00, 0x02}));
  // Reply leads start with the host address and then the target's, the reverse of the requests.
  EXPECT_EQ(Of(p.firmwareInfoReply.lead), (Bytes{0xE6, 0xE1, 0xAA, 0x04, 0x00, 0x02, 0x10, 0x40}));
  EXPECT_EQ(Of(p.eraseRes.lead), (Bytes{0xE6, 0xE1, 0xAA, 0x05, 0x00, 0x00, 0x00, 0x02}));
  EXPECT_EQ(Of(p.blockDataResHeader.lead), (Bytes{0xE6, 0xE1, 0xAA, 0x08}));
  // Here the command byte changes too: request 02 is answered by 03.
  EXPECT_EQ(Of(p.modeReqReply.lead), (Bytes{0xE6, 0xE1, 0x03}));

  // PrepareUpgrade also prepares the flash check: last page index 1, one segment, and a single CRC
  // over both pages.
  EXPECT_EQ(trace.Lines(), (std::vector<std::string>{
                               "ORDER_CRC_CHECK:E1 E6 AA 0A 00 01 01 01 FB ",
                               "ORDER_CRC_CHECK_temp:E1 E6 AA 0A 00 01 01 ",
                               "ORDER_CRC_CHECK_RES:E6 E1 AA 0A 00 01 01 01 FB ",
                               "ORDER_CRC_CHECK_RES_temp:E6 E1 AA 0A 00 01 01 ",
                           }));
}

}  // namespace
}  // namespace varlo
