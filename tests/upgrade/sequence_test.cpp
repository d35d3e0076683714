// The step machine against a scripted unit: the quirks of each step, its
// trace and its limits, on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "support/recording_port.h"
#include "support/scripted_unit.h"
#include "support/trace_capture.h"
#include "support/images.h"
#include "link/linked_device.h"
#include "upgrade/prepare.h"
#include "upgrade/sequence.h"

namespace varlo {
namespace {

using test::Bytes;

// Payloads as the hooks receive them, without the 68 and the length byte that the trace puts in
// front. The first byte names the receiver and the second the sender, so E4 E6 02 is answered by
// E6 E4 03 10. The AA entries with longer requests behind them serve as prefixes: page, chunk
// index or CRC follow from byte 4 on.
constexpr std::uint8_t T = kMasterAddress;
const Bytes kSetModeUpdate{0xE3, 0xE6, 0x01, 0x01};
const Bytes kModeReqBoard{0xE3, 0xE6, 0x02};
const Bytes kBootloader{T, 0xE6, 0xAA, 0x01};
const Bytes kModeReq{T, 0xE6, 0x02};
const Bytes kErase{T, 0xE6, 0xAA, 0x05};
const Bytes kPageInfo{T, 0xE6, 0xAA, 0x07};
const Bytes kBlockData{T, 0xE6, 0xAA, 0x08};
const Bytes kStateReq{T, 0xE6, 0xAA, 0x06};
const Bytes kWrite{T, 0xE6, 0xAA, 0x09};
const Bytes kCrcCheck{T, 0xE6, 0xAA, 0x0A};
const Bytes kNormal{T, 0xE6, 0xAA, 0x02};

// The size test comes first, so a frame shorter than the prefix yields false instead of being read
// past its end.
bool StartsWith(const Bytes& bytes, const Bytes& prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// gtest builds a new fixture for each test, so clock, unit flash and step start fresh and only
// what a test does itself carries over between runs. Tests script the unit through `unit.hook`,
// call Run, then compare the port's events, the unit's requests and flash, and the trace.
class SequenceTest : public ::testing::Test {
protected:
  // The body runs after the members are built, so the scripted unit is already attached to the
  // backend when the path is opened. EXPECT is used because a fatal ASSERT returns from its
  // function, which a constructor does not allow.
  SequenceTest() { EXPECT_TRUE(device.Channel().Open(test::kDevicePath)); }

  // Prepares afresh for the image, which overwrites whatever a test had put in `prepared`. The
  // port is cleared after preparing, so the events a test reads come from the sequence alone, and
  // the time is virtual time spent inside the sequence. `step` is handed over as it stands.
  bool Run(const FirmwareImage& image) {
    prepared = PrepareUpgrade(T, image, port);
    port.Clear();
    const std::int64_t start = clock.NowMs();
    const bool ok = RunUpgradeSequence(device, port, image, prepared, step);
    elapsedMs = clock.NowMs() - start;
    return ok;
  }

  // The run ended the way the window must hear of it.
  void ExpectEnd(bool success) {
    // Compares the whole list of log codes, so a second code or a repeated one fails just as a
    // wrong one does.
    EXPECT_EQ(port.LogCodes(), std::vector<unsigned>{success ? LOG_UPGRADE_DONE : LOG_UPGRADE_FAILED});
  }

  // Declaration order matters: the backend refers to the clock, and device and unit refer to both,
  // so these two must be built first and destroyed last.
  VirtualClock clock;
  test::FakeHidBackend backend{clock};
  LinkedDevice device{backend, clock};
  test::ScriptedUnit unit{backend, clock, T};
  test::RecordingPort port;
  PreparedUpgrade prepared;
  // Not reset by Run, which lets a test leave stale state here and see whether the next run copes
  // with it.
  UpgradeStep step;
  std::int64_t elapsedMs = 0;
};

TEST_F(SequenceTest, OnePageRunTracesEveryStepInOrder) {
  test::TraceCapture trace;
  const auto image = test::PatternImage(1);
  ASSERT_TRUE(Run(image));
  ExpectEnd(true);
  EXPECT_EQ(unit.flash, image.bytes);
  EXPECT_EQ(port.LastRange(), 6);
  EXPECT_EQ(port.LastPosition(), 6);
  // The trace below goes up to step 13, yet the finished run does not leave the step there.
  EXPECT_EQ(step.value.load(), Step::PanelUpdateMode);

  // Compared text for text and in order, trailing spaces and spelling included, so a change to a
  // trace string in the sequence must be made here too. The byte after 68 counts the payload: 68
  // 04 is followed by the four bytes E3 E6 01 01. With a single page, its CRC 46 58 appears both
  // in the page info and in the final check.
  const std::vector<std::string> expected{
      "ORDER_CRC_CHECK:E4 E6 AA 0A 00 00 01 46 58 ",
      "ORDER_CRC_CHECK_temp:E4 E6 AA 0A 00 00 01 ",
      "ORDER_CRC_CHECK_RES:E6 E4 AA 0A 00 00 01 46 58 ",
      "ORDER_CRC_CHECK_RES_temp:E6 E4 AA 0A 00 00 01 ",
      "step.value==0",
      "68 04 E3 E6 01 01 send ORDER_SETMODE_UPDATE ",
      "68 03 E3 E6 02 send ORDER_MODE_REQ_BOARD ",
      "ReceiveData:E6 E3 03 01 ",
      "res is ok!",
      "step.value==1",
      "68 03 E3 E6 04 send order ORDER_VER_REQ_BOARD!",
      "ReceiveData:E6 E3 05 09 09 09 09 09 09 ",
      "ORDER_VER_REQ_BOARD_RES res is ok!",
      "step.value==2",
      "68 03 E4 E6 04 send order ORDER_VER_REQ_MASTER!",
      "ORDER_VER_REQ_MASTER ReceiveData:E6 E4 05 01 02 03 04 05 06 ",
      "res ok!",
      "step.value==3",
      "68 03 E1 E6 04 send order ORDER_VER_REQ_ROLL!",
      "ReceiveData:E6 E1 05 09 09 09 09 09 09 ",
      "es ok!",
      "step.value==4",
      "68 03 E2 E6 04 send order ORDER_VER_REQ_YAW!",
      "ReceiveData:E6 E2 05 09 09 09 09 09 09 ",
      "res ok!",
      "step.value==5",
      "68 04 E4 E6 AA 01 Send ORDER_BOOTLOADER",
      "68 03 E4 E6 02 Send ORDER_MODE_REQ",
      "ReceiveData:E6 E4 03 10 ",
      "step.value==6",
      "68 08 E4 E6 AA 04 00 01 10 40 send order ORDER_FIRMWARE_INFO!",
      "ReceiveData:E6 E4 AA 04 00 01 10 40 00 ",
      "res ok!",
      "step.value==7",
      "68 08 E4 E6 AA 05 00 00 00 01 send order ORDER_ERASE !",
      "ReceiveData:E6 E4 AA 05 00 00 00 01 00 ",
      "ORDER_ERASE_RES:E6 E4 AA 05 00 00 00 01 ",
      "rx ok !",
      "step.value==8",
      "step.value==9",
      "68 08 E4 E6 AA 07 00 00 46 58 send order ORDER_PAGE_INFO !",
      "ReceiveData:E6 E4 AA 07 00 00 46 58 ",
      "ORDER_PAGE_INFO_t ",
      "E6 E4 AA 07 00 00 46 58 ",
      "rx ok %s ",
      "step.value==10",
      "wait ORDER_BLOCK_DATA_RES",
      "ReceiveData:E6 E4 AA 08 00 00 FF FF FF FF FF FF FF FF ",
      "step.value==11",
      "68 06 E4 E6 AA 09 00 00 Send ORDER_WRITE",
      "ReceiveData:E6 E4 AA 09 00 00 00 ",
      "step.value==12",
      "68 09 E4 E6 AA 0A 00 00 01 46 58 ORDER_CRC_CHECK",
      "ReceiveData:E6 E4 AA 0A 00 00 01 46 58 00 ",
      "FALSH CRC ",
      "flash crc ok ",
      "step.value==13",
      "68 04 E4 E6 AA 02 ORDER_NORMAL",
      "68 04 E4 E6 AA 03 Send ORDER_MODE_REQ",
      "update ok !",
  };
  EXPECT_EQ(trace.Lines(), expected);
}

TEST_F(SequenceTest, ProgressFollowsThePagesWithinRangePlusFive) {
  ASSERT_TRUE(Run(test::PatternImage(100)));
  ExpectEnd(true);
  const auto events = port.Events();
  ASSERT_GE(events.size(), 2u);
  // 100 pages plus the 5 of the fixed part give 105; the one-page run above ends at 6 by the same
  // sum. The range has to be posted before the first position.
  EXPECT_EQ(events[0], (test::PortEvent{test::PortEvent::Progress, test::kProgressRange, 105}));
  EXPECT_EQ(events[1], (test::PortEvent{test::PortEvent::Progress, test::kProgressPosition, 2}));
  // Log events are skipped, and an equal position may repeat; only a smaller one fails.
  std::uint32_t last = 0;
  for (const auto& e : events) {
    if (e.kind != test::PortEvent::Progress || e.code != test::kProgressPosition) continue;
    EXPECT_GE(e.argument, last);  // never backwards
    last = e.argument;
  }
  EXPECT_EQ(last, 105u);
}

TEST_F(SequenceTest, PausesBetweenRequestsKeepTheirValues) {
  // The settle time of the panel's mode, the two restarts and the erase.
  std::vector<std::pair<Bytes, std::int64_t>> sent;
  // The hook's result decides the answer: nullopt leaves it to the unit's normal behaviour, an
  // empty vector is silence, and a filled vector is sent in place of the normal reply. Here it
  // only notes the time of each request, so the run goes on undisturbed.
  unit.hook = [&](const Bytes& r) -> std::optional<std::vector<Bytes>> {
    sent.emplace_back(r, clock.NowMs());
    return std::nullopt;
  };
  ASSERT_TRUE(Run(test::PatternImage(1)));
  // Finds the first request with the prefix. A missing one is reported by the EXPECT, which does
  // not stop the test, so the 0 is needed to keep from dereferencing the end iterator.
  const auto at = [&](const Bytes& prefix) {
    const auto it = std::find_if(sent.begin(), sent.end(), [&](const auto& s) { return StartsWith(s.first, prefix); });
    EXPECT_NE(it, sent.end());
    return it == sent.end() ? std::int64_t{0} : it->second;
  };
  struct Gap {
    Bytes from;
    Bytes to;
    std::int64_t pause;
  };
  // Each pair is a request that needs time to take effect and the next request that relies on it.
  // The first match is enough because an undisturbed run sends these requests once.
  for (const Gap& gap : {Gap{kSetModeUpdate, kModeReqBoard, 200}, Gap{kBootloader, kModeReq, 500},
                         Gap{kErase, kPageInfo, 2500}, Gap{kNormal, Bytes{T, 0xE6, 0xAA, 0x03}, 1000}}) {
    SCOPED_TRACE(FormatHex(gap.from));
    const std::int64_t elapsed = at(gap.to) - at(gap.from);
    // Strictly greater: a pause ends only when more than its value has passed, so an elapsed time
    // of exactly 200 ms would be too early for the first pair.
    EXPECT_GT(elapsed, gap.pause);
    EXPECT_LT(elapsed, gap.pause + 300);  // a drain and a read or two at most
  }
}

TEST_F(SequenceTest, ModeRefusedInStepZeroRepeatsOnlyTheModeQuery) {
  test::TraceCapture trace;
  int modeQueries = 0;
  unit.hook = [&](const Bytes& r) -> std::optional<std::vector<Bytes>> {
    // The count rises only for mode queries because && stops at the first false operand. The first
    // one gets mode 00 where the unit would report 01; later ones get the normal answer.
    if (r == kModeReqBoard && ++modeQueries == 1) return std::vector<Bytes>{{0xE6, 0xE3, 0x03, 0x00}};
    return std::nullopt;
  };
  ASSERT_TRUE(Run(test::PatternImage(1)));
  EXPECT_EQ(unit.Count(kSetModeUpdate), 1u);
  EXPECT_EQ(modeQueries, 3);  // phase 0 re-sends the mode query, phase 1 sends it again
  const auto lines = trace.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "res is ng!"), lines.end());
  // The retry carries the first send's text with the current request.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "68 03 E3 E6 02 send ORDER_SETMODE_UPDATE "), lines.end());
}

TEST_F(SequenceTest, BootloaderRetryAsksTheModeAgainWithoutRestarting) {
  test::TraceCapture trace;
  int modeQueries = 0;
  unit.hook = [&](const Bytes& r) -> std::optional<std::vector<Bytes>> {
    // Mode 00 instead of the bootloader's 10. The retry then has to carry the mode query, although
    // its trace text is still the one of the bootloader request.
    if (r == kModeReq && ++modeQueries == 1) return std::vector<Bytes>{{0xE6, T, 0x03, 0x00}};
    return std::nullopt;
  };
  ASSERT_TRUE(Run(test::PatternImage(1)));
  EXPECT_EQ(unit.Count(kBootloader), 1u);
  EXPECT_EQ(modeQueries, 3);
  const auto lines = trace.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "68 03 E4 E6 02 Send ORDER_BOOTLOADER"), lines.end());
}

TEST_F(SequenceTest, UnansweredModeQueryInStepZeroIsAskedAgainAfterTwoSeconds) {
  // Two silent receptions of about 1.5 s pass before the 2000 ms are over;
  // then phase 0 repeats the mode query (the current request), not the change.
  test::TraceCapture trace;
  std::vector<std::int64_t> modeQueries;
  unit.hook = [&](const Bytes& r) -> std::optional<std::vector<Bytes>> {
    if (r != kModeReqBoard) return std::nullopt;
    modeQueries.push_back(clock.NowMs());
    // An empty vector, not nullopt: the unit stays silent to the first query only.
    if (modeQueries.size() == 1) return std::vector<Bytes>{};
    return std::nullopt;
  };
  ASSERT_TRUE(Run(test::PatternImage(1)));
  // The silent one, its repetition in phase 0 and the question after the
  // settle time, whose answer counts.
  ASSERT_EQ(modeQueries.size(), 3U);
  EXPECT_EQ(unit.Count(kSetModeUpdate), 1U);
  // The first silent reception ends at 1500 ms, still below 2000, so a second one starts and ends
  // at 3000; the drain read adds 50, which makes 3050.
  EXPECT_EQ(modeQueries[1] - modeQueries[0], 1500 + 1500 + 50);  // two silent receptions, one drain read
  const auto lines = trace.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "res is over time!"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "68 03 E3 E6 02 send ORDER_SETMODE_UPDATE "), lines.end());
}

TEST_F(SequenceTest, UnaddressedBootloaderReportInStepFiveAsksAgain) {
  // E6 00 AA 03 10 in place of the mode report: phase 0 asks the mode again
  // (the current request), it does not restart the unit again. Without the
  // branch the step would wait for the run's limit.
  int modeQueries = 0;
  unit.hook = [&](const Bytes& r) -> std::optional<std::vector<Bytes>> {
    if (r == kModeReq && ++modeQueries == 1) return std::vector<Bytes>{{0xE6, 0x00, 0xAA, 0x03, 0x10}};
    return std::nullopt;
  };
  ASSERT_TRUE(Run(test::PatternImage(1)));
  EXPECT_EQ(unit.Count(kBootloader), 1U);
  EXPECT_EQ(modeQueries, 3);
  // Far below the run's limit of 600000 ms, so the step must have moved on by asking again and not
  // by waiting.
  EXPECT_LT(elapsedMs, 20000);
}

TEST_F(SequenceTest, OtherUnaddressedReportInStepFiveIsNoReasonToAskAgain) {
  int modeQueries = 0;
  unit.hook = [&](const Bytes& r) -> std::optional<std::vector<Bytes>> {
    // Each frame misses the accepted E6 00 AA 03 10 in one byte: the first has mode 11, the second
    // has 01 in the address place. Both bytes must therefore be tested before the step asks again;
    // with neither frame accepted the mode is asked once and the run fails.
    if (r == kModeReq && ++modeQueries == 1)
      return std::vector<Bytes>{{0xE6, 0x00, 0xAA, 0x03, 0x11}, {0xE6, 0x01, 0xAA, 0x03, 0x10}};
    return std::nullopt;
  };
  EXPECT_FALSE(Run(test::PatternImage(1)));
  EXPECT_EQ(modeQueries, 1);
}

TEST_F(SequenceTest, UnitWithoutApplicationSkipsTheBootloaderRequest) {
  // Six FF version bytes mark a unit that has no application, so it is neither restarted into the
  // bootloader nor asked for its mode.
  unit.version.fill(0xFF);
  ASSERT_TRUE(Run(test::PatternImage(2)));
  EXPECT_EQ(unit.Count(kBootloader), 0u);
  EXPECT_EQ(unit.Count(kModeReq), 0u);
}

TEST_F(SequenceTest, ShortVersionReportIsNotAUnitWithoutApplication) {
  // E6 E4 05 alone: the missing version bytes must not read as 0xFF.
  unit.hook = [&](const Bytes& r) -> std::optional<std::vector<Bytes>> {
    // Given to each master version query, so the run can only succeed if the short report is
    // accepted. The single bootloader request then shows that the unit was taken to have an
    // application.
    if (r == Bytes{T, 0xE6, 0x04}) return std::vector<Bytes>{{0xE6, T, 0x05}};
    return std::nullopt;
  };
  ASSERT_TRUE(Run(test::PatternImage(1)));
  EXPECT_EQ(unit.Count(kBootloader), 1u);
}

struct WrongReplyCase {
  const char* name;
  // Compared whole, not as a prefix, so the firmware info cases must spell out all eight bytes for
  // the one-page image that the test runs.
  Bytes request;
  Bytes reply;
  const char* traced;  // nullptr: the step traces nothing of its own
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the struct.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const WrongReplyCase& c, std::ostream* os) { *os << c.name; }

class WrongReply : public SequenceTest, public ::testing::WithParamInterface<WrongReplyCase> {};

TEST_P(WrongReply, IsTracedAndTheStepAsksOnceMore) {
  bool answered = false;
  unit.hook = [&](const Bytes& r) -> std::optional<std::vector<Bytes>> {
    // Only the first matching request gets the wrong reply. The second is answered normally, so a
    // total of 2 means exactly one repetition.
    if (r != GetParam().request || answered) return std::nullopt;
    answered = true;
    return std::vector<Bytes>{GetParam().reply};
  };
  test::TraceCapture trace;
  ASSERT_TRUE(Run(test::PatternImage(1)));
  EXPECT_EQ(unit.Count(GetParam().request), 2u);
  if (GetParam().traced) {
    EXPECT_TRUE(trace.Contains(GetParam().traced));
  }
}

// The replies are wrong in different ways: another message kind from the right sender, the right
// kind from another sender, a correct echo with result 01, and result 00 behind an echo that
// differs. The last argument builds the test names, which may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Steps, WrongReply,
    ::testing::Values(
        WrongReplyCase{"PanelVersion", {0xE3, 0xE6, 0x04}, {0xE6, 0xE3, 0x03, 0x01}, "ORDER_VER_REQ_BOARD_RES res is ng!"},
        WrongReplyCase{"MasterVersionFromRoll", {T, 0xE6, 0x04}, {0xE6, 0xE1, 0x05, 1, 2, 3, 4, 5, 6}, nullptr},
        WrongReplyCase{"FirmwareInfoRefused",
                       {T, 0xE6, 0xAA, 0x04, 0x00, 0x01, 0x10, 0x40},
                       {0xE6, T, 0xAA, 0x04, 0x00, 0x01, 0x10, 0x40, 0x01},
                       "res ng!"},
        WrongReplyCase{"FirmwareInfoForOtherGeometry",
                       {T, 0xE6, 0xAA, 0x04, 0x00, 0x01, 0x10, 0x40},
                       {0xE6, T, 0xAA, 0x04, 0x00, 0x02, 0x10, 0x40, 0x00},
                       "res ng!"}),
    [](const ::testing::TestParamInfo<WrongReplyCase>& p) { return std::string(p.param.name); });

TEST_F(SequenceTest, EraseRefusalsAreResentThreeTimesWrongRepliesNever) {
  int erases = 0;
  unit.hook = [&](const Bytes& r) -> std::optional<std::vector<Bytes>> {
    if (!StartsWith(r, kErase)) return std::nullopt;
    Bytes answer = unit.Answer(r)[0];
    // The last byte is the result, 00 when accepted. Erases 1 to 3 are refused and the fourth
    // passes, hence 4 in all; if the stray frame sent ahead of each answer also caused a re-send,
    // the count would be higher.
    if (++erases <= 3) answer.back() = 0x01;
    // A reply for some other request first: ignored, no re-send.
    return std::vector<Bytes>{{0xE6, T, 0xAA, 0x07, 0, 0, 0, 0}, answer};
  };
  ASSERT_TRUE(Run(test::PatternImage(1)));
  EXPECT_EQ(erases, 4);
}

TEST_F(SequenceTest, FourthEraseRefusalWaitsForSilenceBeforeErasingAgain) {
  std::vector<std::int64_t> eraseTimes;
  unit.hook = [&](const Bytes& r) -> std::optional<std::vector<Bytes>> {
    if (!StartsWith(r, kErase)) return std::nullopt;
    eraseTimes.push_back(clock.NowMs());
    Bytes answer = unit.Answer(r)[0];
    // One refusal more than the step answers with a direct re-send. Erases 2 to 4 follow a refusal
    // at once, while the fifth has to wait for the reply time-out, which the longer last gap
    // shows.
    if (eraseTimes.size() <= 4) answer.back() = 0x01;
    return std::vector<Bytes>{answer};
  };
  ASSERT_TRUE(Run(test::PatternImage(1)));
  ASSERT_EQ(eraseTimes.size(), 5u);
  // After the fourth refusal only the reply time-out sends it again.
  EXPECT_GT(eraseTimes[4] - eraseTimes[3], eraseTimes[3] - eraseTimes[2]);
}

TEST_F(SequenceTest, WrongPageInfoEchoAnnouncesThePageAgain) {
  int infos = 0;
  unit.hook = [&](const Bytes& r) -> std::optional<std::vector<Bytes>> {
    if (!StartsWith(r, kPageInfo)) return std::nullopt;
    auto answer = unit.Answer(r);
    // The echo E6 E4 AA 07 00 00 46 58 carries the CRC in bytes 6 and 7. This line also does the
    // counting, so it must stay ahead of the test for 2, where the echo is cut from 8 bytes to 7.
    if (++infos == 1) answer[0][6] ^= 0xFF;  // CRC byte differs
    if (infos == 2) answer[0].resize(7);     // too short
    return answer;
  };
  ASSERT_TRUE(Run(test::PatternImage(1)));
  EXPECT_EQ(infos, 3);
}

struct RepairCase {
  const char* name;
  // Bit n set means that chunk n has arrived, so each zero bit is a chunk to be sent again.
  std::uint64_t firstBitmap;
  std::vector<std::uint32_t> resent;
};
void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

class RepairPass : public SequenceTest, public ::testing::WithParamInterface<RepairCase> {};

TEST_P(RepairPass, ResendsExactlyTheMissingChunksAsBareData) {
  const auto image = test::PatternImage(3);
  const std::uint64_t firstBitmap = GetParam().firstBitmap;
  int page = -1;
  bool firstRound = true;
  unit.hook = [&](const Bytes& r) -> std::optional<std::vector<Bytes>> {
    // Block data names only its chunk, so the page is remembered from the announcement before it.
    // Byte 5 is the low byte of the page number, enough for three pages.
    if (StartsWith(r, kPageInfo)) page = r[5];
    // Page 1 loses the chunks the bitmap names, in its first round only.
    if (page != 1 || !firstRound || !StartsWith(r, kBlockData)) return std::nullopt;
    // Chunk 63 closes the round. The flag is cleared before the return statements below, so the
    // round also ends when chunk 63 itself is a lost one.
    if (r[4] == 63) firstRound = false;
    if (((firstBitmap >> r[4]) & 1U) == 0) {
      // The unit reports its bitmap after chunk 63. When that chunk is the lost one, the report is
      // made here without passing the chunk on, so bit 63 stays clear. Other lost chunks are met
      // with silence and never reach the unit's own handling.
      if (r[4] == 63) return std::vector<Bytes>{unit.BlockReply()};
      return std::vector<Bytes>{};
    }
    return std::nullopt;
  };
  ASSERT_TRUE(Run(image));
  EXPECT_EQ(unit.flash, image.bytes);
  std::vector<Bytes> bare;
  for (const auto& r : unit.Requests())
    if (r.size == kChunkSize) bare.emplace_back(r.View().begin(), r.View().end());
  // Must be an ASSERT, since the loop below indexes `resent` with the positions of `bare`.
  ASSERT_EQ(bare.size(), GetParam().resent.size());
  for (std::size_t i = 0; i < bare.size(); ++i) {
    const auto chunk = image.Chunk(1, GetParam().resent[i]);
    EXPECT_EQ(bare[i], Bytes(chunk.begin(), chunk.end())) << "bare chunk " << i;
  }
}

// The 64-bit one is needed because shifting an int by 33 or more is undefined. Chunks 1 and 33 sit
// at the same position in the two 32-bit halves (33 = 32 + 1), so confusing the halves would show.
// Chunks 0 and 63 are the two ends of the range.
INSTANTIATE_TEST_SUITE_P(
    Bitmaps, RepairPass,
    ::testing::Values(RepairCase{"Chunk40", ~(std::uint64_t{1} << 40), {40}},
                      RepairCase{"Chunk0", ~std::uint64_t{1}, {0}},
                      RepairCase{"Chunks1And33", ~((std::uint64_t{1} << 1) | (std::uint64_t{1} << 33)), {1, 33}},
                      RepairCase{"Chunk63", ~(std::uint64_t{1} << 63), {63}}),
    [](const ::testing::TestParamInfo<RepairCase>& p) { return std::string(p.param.name); });

TEST_F(SequenceTest, RepairPassSendsOneBareChunkAndSpacesEverySlot) {
  // The worked case: only chunk 40 clear (b2 = 0xFE).
  const auto image = test::PatternImage(1);
  bool first = true;
  unit.hook = [&](const Bytes& r) -> std::optional<std::vector<Bytes>> {
    if (StartsWith(r, kBlockData) && r[4] == 40 && first) {
      first = false;
      return std::vector<Bytes>{};
    }
    return std::nullopt;
  };
  test::TraceCapture trace;
  std::int64_t repairStart = -1;
  std::int64_t repaired = -1;
  std::int64_t written = -1;
  // `inner` copies the first hook before the assignment replaces it; calling `unit.hook` from
  // inside would call this lambda again without end. Times are noted before the inner hook decides
  // on the answer, and `repairStart` keeps only the first chunk 63.
  unit.hook = [&, inner = unit.hook](const Bytes& r) -> std::optional<std::vector<Bytes>> {
    if (StartsWith(r, kBlockData) && r[4] == 63 && repairStart < 0) repairStart = clock.NowMs();
    if (r.size() == kChunkSize) repaired = clock.NowMs();
    if (StartsWith(r, kWrite)) written = clock.NowMs();
    return inner(r);
  };
  ASSERT_TRUE(Run(image));
  EXPECT_EQ(unit.flash, image.bytes);
  EXPECT_EQ(unit.Count(Bytes(image.Chunk(0, 40).begin(), image.Chunk(0, 40).end())), 1u);
  // Every one of the 64 slots ends with a pause of more than 20 ms (21 on
  // the clock), the sent slot after its drain's empty read.
  EXPECT_EQ(repaired - repairStart, 40 * 21 + 50);
  // The slots 40 to 63 are 24, so 24 * 21 + 50 = 554 ms follow the bare chunk. Before it lie the
  // slots 0 to 39 and its own drain, 40 * 21 + 50 = 890 ms.
  EXPECT_EQ(written - repaired, 24 * 21 + 50);  // then the write's drain read
  const auto lines = trace.Lines();
  const Bytes chunk(image.Chunk(0, 40).begin(), image.Chunk(0, 40).end());
  // 10 is the length in hex: the 16 bytes of the chunk and no header.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "68 10 " + FormatHex(chunk)), lines.end());
}

TEST_F(SequenceTest, StateQueryAnswersAreHandledLikeBlockReplies) {
  // No bitmap after the chunks: the state query brings it, with a gap.
  const auto image = test::PatternImage(2);
  bool dropped = false;
  unit.hook = [&](const Bytes& r) -> std::optional<std::vector<Bytes>> {
    if (StartsWith(r, kBlockData) && r[4] == 5 && !dropped) {
      dropped = true;
      return std::vector<Bytes>{};
    }
    if (StartsWith(r, kBlockData) && r[4] == 63) {
      // Called for its effect: the unit stores the chunk, but its bitmap reply is thrown away. The
      // sequence hears nothing after the chunks of either page and has to query the state.
      unit.Answer(r);
      return std::vector<Bytes>{};
    }
    return std::nullopt;
  };
  test::TraceCapture trace;
  ASSERT_TRUE(Run(image));
  EXPECT_EQ(unit.flash, image.bytes);
  const auto lines = trace.Lines();
  const Bytes chunk(image.Chunk(0, 5).begin(), image.Chunk(0, 5).end());
  // A repair that starts from a state query adds its own text behind the bytes; the repair after a
  // direct block reply traces the bytes alone.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "68 10 " + FormatHex(chunk) + "Send BIN DATA"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "68 04 E4 E6 AA 06 SendData ORDER_STATE_ERQ"), lines.end());
}

TEST_F(SequenceTest, StateQueriesAfterTheChunksAskAgainWithoutALimit) {
  // No bitmap after the chunks; the state query then draws 40 stray
  // replies, then silence, then the bitmap. Only a stray reply right after
  // the chunks counts toward giving up, so the page still gets written.
  const auto image = test::PatternImage(1);
  int states = 0;
  unit.hook = [&](const Bytes& r) -> std::optional<std::vector<Bytes>> {
    if (StartsWith(r, kBlockData) && r[4] == 63) {
      unit.Answer(r);
      return std::vector<Bytes>{};
    }
    if (StartsWith(r, kStateReq)) {
      ++states;
      if (states <= 40) return std::vector<Bytes>{{0xE6, T, 0xAA, 0x07, 0, 0, 0, 0}};
      if (states == 41) return std::vector<Bytes>{};
    }
    return std::nullopt;
  };
  test::TraceCapture trace;
  ASSERT_TRUE(Run(image));
  ExpectEnd(true);
  EXPECT_EQ(unit.flash, image.bytes);
  // 40 stray replies, one silence and one bitmap. The trace below splits the same 42 by cause: 1
  // query after the unanswered chunks, 40 after stray replies and 1 after the silence.
  EXPECT_EQ(states, 42);
  EXPECT_EQ(unit.Count(kBlockData), 64u);  // the page was never sent again
  const auto lines = trace.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "68 04 E4 E6 AA 06 SendData ORDER_STATE_ERQ"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "flash fail"), 40);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "68 04 E4 E6 AA 06 Send ORDER_STATE_REQ"), 40);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "68 04 E4 E6 AA 06 Send ORDER_START_REQ"), 1);
  EXPECT_TRUE(trace.Contains("over time "));
}

TEST_F(SequenceTest, BitmapForAnotherPageAnnouncesTheCurrentPageAgain) {
  const auto image = test::PatternImage(2);
  bool wrong = false;
  unit.hook = [&](const Bytes& r) -> std::optional<std::vector<Bytes>> {
    if (StartsWith(r, kBlockData) && r[4] == 63 && !wrong) {
      wrong = true;
      auto answer = unit.Answer(r);
      // Byte 5 is the page in the block reply. The image has only pages 0 and 1, so 7 can match
      // neither.
      answer[0][5] = 7;
      return answer;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(Run(image));
  EXPECT_EQ(unit.Count(Bytes{T, 0xE6, 0xAA, 0x07, 0x00, 0x00}), 2u);
  // Page 0 goes out twice, because its first bitmap named another page, and page 1 once: 3 times
  // 64 chunks.
  EXPECT_EQ(unit.Count(kBlockData), 3u * 64);
  EXPECT_EQ(unit.flash, image.bytes);
}

TEST_F(SequenceTest, MoreThanThirtyStrayBlockRepliesEndTheRun) {
  int rounds = 0;
  unit.hook = [&](const Bytes& r) -> std::optional<std::vector<Bytes>> {
    if (StartsWith(r, kBlockData) && r[4] == 63) {
      ++rounds;
      return std::vector<Bytes>{{0xE6, T, 0xAA, 0x09, 0, 0, 0}};
    }
    return std::nullopt;
  };
  EXPECT_FALSE(Run(test::PatternImage(1)));
  ExpectEnd(false);
  // Chunk 63 is seen once per full sending of the page. Thirty stray replies make the page go out
  // again, and the thirty-first ends the run before a write is requested.
  EXPECT_EQ(rounds, 31);
  EXPECT_EQ(unit.Count(kWrite), 0u);
}

TEST_F(SequenceTest, RefusedWriteIsNotResentButAskedAfter) {
  int writes = 0;
  unit.hook = [&](const Bytes& r) -> std::optional<std::vector<Bytes>> {
    if (StartsWith(r, kWrite) && ++writes == 1) {
      // Answer carries the write out, and only the reported result is turned into a refusal. That
      // is why the flash can match at the end although a single write was sent.
      auto answer = unit.Answer(r);
      answer[0].back() = 0x01;
      return answer;
    }
    return std::nullopt;
  };
  const auto image = test::PatternImage(1);
  ASSERT_TRUE(Run(image));
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(unit.Count(kStateReq), 1u);
  EXPECT_EQ(unit.flash, image.bytes);
}

TEST_F(SequenceTest, StrayReplyAfterTheWriteStateQueryAsksAgain) {
  // Write reply lost, then the state query draws a stray reply: phase 0
  // repeats the current request, which is the state query, not the write.
  int writes = 0;
  int states = 0;
  std::vector<std::int64_t> stateTimes;
  unit.hook = [&](const Bytes& r) -> std::optional<std::vector<Bytes>> {
    if (StartsWith(r, kWrite) && ++writes == 1) {
      unit.Answer(r);
      return std::vector<Bytes>{};
    }
    if (StartsWith(r, kStateReq)) stateTimes.push_back(clock.NowMs());
    // This count runs beside the time stamps taken one line earlier, which cover the answered
    // query as well.
    if (StartsWith(r, kStateReq) && ++states == 1) return std::vector<Bytes>{{0xE6, T, 0xAA, 0x07}};
    return std::nullopt;
  };
  ASSERT_TRUE(Run(test::PatternImage(1)));
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(states, 2);
  // At once: the next pass drains (one empty read) and asks, it does not
  // first wait out the write's 100 ms.
  ASSERT_EQ(stateTimes.size(), 2U);
  EXPECT_EQ(stateTimes[1] - stateTimes[0], 50);
}

struct CrcReplyCase {
  const char* name;
  // Changes a correct reply in place, so a case differs from success only in what it touches.
  std::function<void(Bytes&)> spoil;
};
void PrintTo(const CrcReplyCase& c, std::ostream* os) { *os << c.name; }

class FailedCrcCheck : public SequenceTest, public ::testing::WithParamInterface<CrcReplyCase> {};

TEST_P(FailedCrcCheck, CountsWithoutResendingAndEndsAfterEleven) {
  unit.hook = [&](const Bytes& r) -> std::optional<std::vector<Bytes>> {
    if (!StartsWith(r, kCrcCheck)) return std::nullopt;
    Bytes answer = unit.Answer(r)[0];
    GetParam().spoil(answer);
    // One request draws eleven bad replies, so the failures can add up without another request. If
    // eleven were not enough, the silence after them would bring the check out again and the count
    // below would exceed 1.
    return std::vector<Bytes>(11, answer);
  };
  EXPECT_FALSE(Run(test::PatternImage(33)));
  ExpectEnd(false);
  EXPECT_EQ(unit.Count(kCrcCheck), 1u);
  EXPECT_EQ(unit.Count(kNormal), 0u);
}

// The result is the last byte and the CRCs stand before it, so size - 2 is the high byte of the
// last CRC. For one page, 46 58 00 would become 46 59 00: the result still says yes, but the echo
// no longer matches.
INSTANTIATE_TEST_SUITE_P(
    Replies, FailedCrcCheck,
    ::testing::Values(CrcReplyCase{"Refused", [](Bytes& b) { b.back() = 0x01; }},
                      CrcReplyCase{"LastCrcByteDiffers", [](Bytes& b) { b[b.size() - 2] ^= 0x01; }},
                      // Cut before its result byte: nothing confirmed.
                      CrcReplyCase{"NoResultByte", [](Bytes& b) { b.pop_back(); }}),
    [](const ::testing::TestParamInfo<CrcReplyCase>& p) { return std::string(p.param.name); });

TEST_F(SequenceTest, SilentCrcCheckIsSentFiveTimesThenCountsFailures) {
  unit.hook = [&](const Bytes& r) -> std::optional<std::vector<Bytes>> {
    if (StartsWith(r, kCrcCheck)) return std::vector<Bytes>{};
    return std::nullopt;
  };
  EXPECT_FALSE(Run(test::PatternImage(1)));
  ExpectEnd(false);
  // Silence is the one case in which the check is repeated; five sends are the most, and the run
  // then fails on its count of failures.
  EXPECT_EQ(unit.Count(kCrcCheck), 5u);
}

TEST_F(SequenceTest, ImageTooLargeToVerifyNeverSucceeds) {
  // 705 pages: the check goes out, but no reply can carry its result byte.
  // The unit answers with the most it can: the echo cut before the result.
  unit.hook = [&](const Bytes& r) -> std::optional<std::vector<Bytes>> {
    if (StartsWith(r, kCrcCheck)) {
      Bytes answer = unit.Answer(r)[0];
      // The result byte is the last one, so cutting at kMaxPayload removes it first. Taking the
      // smaller size matters because resize would otherwise pad a shorter answer with zeros, and a
      // zero reads as success.
      answer.resize(std::min<std::size_t>(answer.size(), kMaxPayload));
      return std::vector<Bytes>{answer};
    }
    return std::nullopt;
  };
  const auto image = test::PatternImage(705);
  EXPECT_FALSE(Run(image));
  ExpectEnd(false);
  EXPECT_EQ(unit.flash, image.bytes);  // written, yet never reported done
}

TEST_F(SequenceTest, CheckTooLongToSendTracesTheWholeRequest) {
  // 737 pages: SendPacket refuses the 55-byte check, the unit hears nothing,
  // and the trace shows the request that was refused, length byte included.
  test::TraceCapture trace;
  const auto image = test::PatternImage(737);
  EXPECT_FALSE(Run(image));
  ExpectEnd(false);
  EXPECT_EQ(unit.Count(kCrcCheck), 0u);
  // 0x37 is 55: seven bytes up to the segment count, then 24 CRCs of two bytes. 0x02E0 is 736, the
  // index of the last of the 737 pages, and 0x18 is the 24 segments. The CRCs follow with the low
  // byte first.
  Bytes packet{0x68, 0x37, T, 0xE6, 0xAA, 0x0A, 0x02, 0xE0, 0x18};
  for (std::uint16_t crc : SegmentCrcs(image)) {
    packet.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    packet.push_back(static_cast<std::uint8_t>(crc >> 8));
  }
  const auto lines = trace.Lines();
  // Each attempt is traced although none reaches the unit, and the limit of five sends is the same
  // as for an unanswered check.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), FormatHex(packet) + "ORDER_CRC_CHECK"), 5);
}

TEST_F(SequenceTest, SilentUnitFailsJustAfterTheRunLimit) {
  // The optional is spelled out so that it holds an empty vector, meaning silence; nullopt would
  // let the unit answer.
  unit.hook = [](const Bytes&) { return std::optional<std::vector<Bytes>>(std::vector<Bytes>{}); };
  EXPECT_FALSE(Run(test::PatternImage(1)));
  ExpectEnd(false);
  EXPECT_GT(elapsedMs, 600000);
  // The limit can pass while a silent reception of 1.5 s is still running, so the end may come
  // somewhat late.
  EXPECT_LT(elapsedMs, 600000 + 2500);
  EXPECT_EQ(unit.Count(kSetModeUpdate), 1u);  // step 0 never re-sends it
}

TEST_F(SequenceTest, UnpluggedDeviceStillTakesTheRunLimitWithoutSpinning) {
  // Reads and writes report the device gone at once: the loop must still
  // let the clock run instead of spinning.
  unit.Unplug();
  std::size_t passes = 0;
  // Counts progress calls as a measure of loop passes. `passes` has no value until it is set
  // below, so that must happen before the port is handed to PrepareUpgrade.
  struct CountingPort : test::RecordingPort {
    std::size_t* passes;
    void Progress(ProgressValue which, std::uint32_t value) override {
      // A loop that never lets the virtual clock run would never end.
      if (++*passes > 1000000) throw std::runtime_error("the loop spins");
      // Only the first nine calls are recorded, which keeps the event list from growing with each
      // pass.
      if (*passes < 10) test::RecordingPort::Progress(which, value);
    }
  } counting;
  counting.passes = &passes;
  const auto image = test::PatternImage(1);
  // Run is bypassed because it would use the fixture's own port. `elapsedMs` is therefore not set,
  // and the clock itself is compared.
  prepared = PrepareUpgrade(T, image, counting);
  EXPECT_FALSE(RunUpgradeSequence(device, counting, image, prepared, step));
  EXPECT_GT(clock.NowMs(), 600000);
  // With 600000 ms on the clock, fewer than 20000 calls mean more than 30 ms per pass on average.
  EXPECT_LT(passes, 20000u);
}

// A unit that leaves the bus at one step's request: every reception then
// fails at once, so the step's own waits alone decide how often it asks
// again before the run's limit. The counts pin those waits (a reply wait
// shorter than the 1.5 s of a silent reception shows nowhere else).
struct GoneAtStepCase {
  const char* name;
  Bytes request;           // the unit leaves when this is sent
  const char* sendText;    // the trace text of the step's sends
  std::size_t sends;       // how often it was sent in all
  std::int64_t elapsedMs;  // when the run ended
};
void PrintTo(const GoneAtStepCase& c, std::ostream* os) { *os << c.name; }

class GoneAtStep : public SequenceTest, public ::testing::WithParamInterface<GoneAtStepCase> {};

TEST_P(GoneAtStep, AsksAgainAtTheStepsOwnPace) {
  const GoneAtStepCase& c = GetParam();
  test::TraceCapture trace;
  unit.hook = [&](const Bytes& r) -> std::optional<std::vector<Bytes>> {
    if (!StartsWith(r, c.request)) return std::nullopt;
    // From here on nothing is received, so the requests cannot be counted at the unit and the
    // trace lines stand in for them.
    unit.Unplug();
    return std::vector<Bytes>{};
  };
  EXPECT_FALSE(Run(test::PatternImage(1)));
  std::size_t sends = 0;
  // Matches the end of the line, since the request bytes come first. That also leaves out the
  // lines of the form "ORDER_CRC_CHECK:E4 E6 ...", which only begin with the text. The size test
  // must come first, as the unsigned subtraction would wrap on a shorter line.
  for (const auto& line : trace.Lines())
    sends += line.size() >= std::string_view(c.sendText).size() &&
             line.compare(line.size() - std::string_view(c.sendText).size(), std::string::npos, c.sendText) == 0;
  EXPECT_EQ(sends, c.sends);
  EXPECT_EQ(elapsedMs, c.elapsedMs);
}

// Time divided by sends gives the pace: 600054 / 5902 is about 102 ms for the write, 600097 / 1197
// about 501 ms for the master version. The bootloader step never repeats its query here, so it has
// 1 send. The CRC check ends at 4917 ms through its own limit of five. The text counted is the one
// the repetitions carry, which can differ from the request that made the unit leave.
INSTANTIATE_TEST_SUITE_P(
    Steps, GoneAtStep,
    ::testing::Values(GoneAtStepCase{"PanelMode", {0xE3, 0xE6, 0x02}, "send ORDER_SETMODE_UPDATE ", 273, 600045},
                      GoneAtStepCase{"MasterVersion", {T, 0xE6, 0x04}, "send order ORDER_VER_REQ_MASTER!", 1197, 600097},
                      GoneAtStepCase{"Bootloader", kModeReq, "Send ORDER_MODE_REQ", 1, 600002},
                      GoneAtStepCase{"FirmwareInfo", {T, 0xE6, 0xAA, 0x04}, "send order ORDER_FIRMWARE_INFO!", 2980, 600031},
                      GoneAtStepCase{"Erase", kErase, "send order ORDER_ERASE !", 240, 601441},
                      GoneAtStepCase{"PageInfo", kPageInfo, "send order ORDER_PAGE_INFO !", 2967, 600018},
                      GoneAtStepCase{"BlockData", kBlockData, "Send ORDER_START_REQ", 2965, 600068},
                      GoneAtStepCase{"Write", kWrite, "Send ORDER_STATE_REQ", 5902, 600054},
                      GoneAtStepCase{"CrcCheck", kCrcCheck, "ORDER_CRC_CHECK", 5, 4917}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(SequenceTest, NextRunStartsAtStepZeroWhateverTheLastLeft) {
  // Stale state from the middle of a page. Were any of it used, the run would not begin with the
  // panel's step.
  step.value = Step::BlockData;
  step.entered = true;
  step.subState = SubState::AskedState;
  step.currentPage = 5;
  test::TraceCapture trace;
  ASSERT_TRUE(Run(test::PatternImage(1)));
  // Index 4 follows the four CRC lines that open a trace; `at` throws if the trace is shorter.
  EXPECT_EQ(trace.Lines().at(4), "step.value==0");
}

TEST_F(SequenceTest, ImageWithoutPagesFailsBeforeTalkingToTheUnit) {
  FirmwareImage empty;
  EXPECT_FALSE(Run(empty));
  // The failure is still reported to the port, so the window is told even though nothing was sent.
  ExpectEnd(false);
  EXPECT_TRUE(unit.Requests().empty());
}

TEST_F(SequenceTest, PreparationForAnotherImageFailsBeforeTalkingToTheUnit) {
  const auto image = test::PatternImage(2);
  // One page prepared against an image of two. The sequence is called directly because Run would
  // replace `prepared` with a matching one.
  prepared = PrepareUpgrade(T, test::PatternImage(1), port);
  EXPECT_FALSE(RunUpgradeSequence(device, port, image, prepared, step));
  EXPECT_TRUE(unit.Requests().empty());
}

}  // namespace
}  // namespace varlo
