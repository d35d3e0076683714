// What both station windows show of a run: the state word and colour, the
// lines a tile reads, and the CSV the results are saved as.
#include "app/station_texts.h"

#include <gtest/gtest.h>

namespace varlo {
namespace {

TEST(StationTexts, EachStateHasItsWordAndItsColour) {
  struct Case {
    StationState state;
    bool linked;
    bool abandoned;
    const char* word;
    std::uint32_t rgb;
  };
  const Case cases[] = {
      {StationState::Waiting, false, false, "LINKING", 0xeeeeee},
      {StationState::Waiting, true, false, "WAITING", 0xeeeeee},
      {StationState::Running, true, false, "RUNNING", 0xbbdefb},
      {StationState::Done, true, false, "DONE", 0xc8e6c9},
      {StationState::Failed, true, false, "FAILED", 0xffcdd2},
      {StationState::Failed, true, true, "ABANDONED", 0xffcdd2},
  };
  for (const Case& c : cases) {
    StationRecord r;
    r.state = c.state;
    r.linked = c.linked;
    r.abandoned = c.abandoned;
    const StationLook look = StationLookOf(r);
    EXPECT_EQ(look.word, c.word);
    EXPECT_EQ(look.rgb, c.rgb) << c.word;
  }
}

TEST(StationTexts, DeviceTextCannotBreakALineOrTheCsv) {
  StationRecord r;
  r.identity = "LINE3\n\"evil\",\x1b[2J";
  const std::string shown = StationIdentityLine(r);
  EXPECT_EQ(shown.find('\n'), std::string::npos);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  // Every cell quoted, a quote doubled: a comma or a quote from the device
  // stays inside its cell.
  EXPECT_EQ(StationResultsCsv({{"Device", "Identity"}, {"vdev:a", "say \"hi\", then"}}),
            "\"Device\",\"Identity\"\n\"vdev:a\",\"say \"\"hi\"\", then\"\n");
}

TEST(StationTexts, VersionsAndCountsReadAsThePersonExpects) {
  StationRecord r;
  EXPECT_EQ(StationVersionsLine(r), "versions: -");
  r.versions[0] = std::array<std::uint8_t, 6>{1, 2, 3, 4, 5, 0xab};
  r.versions[2] = std::array<std::uint8_t, 6>{0, 0, 0, 0, 0, 1};
  EXPECT_EQ(StationVersionsLine(r), "master 01.02.03.04.05.AB, yaw 00.00.00.00.00.01");
  EXPECT_EQ(StationElapsed(12345), "12.3 s");

  std::vector<StationRecord> records(4);
  records[0].state = StationState::Running;
  records[1].state = StationState::Done;
  records[2].state = StationState::Failed;
  records[3].state = StationState::Failed;
  records[3].present = false;  // gone: no longer attached
  EXPECT_EQ(StationCountsLine(records), "3 attached: 0 waiting, 1 running, 1 done, 1 failed");
}

}  // namespace
}  // namespace varlo
