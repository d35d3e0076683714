/*
 * Drives a TerminalPort over string streams and compares what it writes as plain lines, coloured
 * lines, JSON objects, piped progress and a live bar. The fixture supplies the log texts, a clock
 * moved by hand and a fixed time of day, which makes the expected strings exact. Log lines and
 * JSON objects are read from out, human progress from err. Tests with phases install a phase
 * source first, then tell the port a phase before the position that belongs to it. The last test
 * checks the escaping functions without a port.
 */
#include "cli/terminal_port.h"
#include "cli/json_line.h"
#include "upgrade/upgrade_phase.h"

#include <gtest/gtest.h>

#include <sstream>

namespace varlo::cli {
namespace {

// Single digits in all three fields make the zero padding visible: 9, 5 and 7 must come out as
// 09:05:07.
std::tm NineOhFive() {
  std::tm t{};
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  return t;
}

// The first text holds quotes and a CRLF on purpose, so the tests can see the quotes escaped in
// JSON and the line end replaced. Other codes get an empty text.
LogLine Texts(const LogEntry& entry) {
  const unsigned code = entry.code;
  if (code == LOG_FILE_OPEN_FAILED) return {"Cannot open \"the\" file\r\n", LogColor::Red};
  if (code == LOG_DEVICE_CONNECTED) return {"Device connected", LogColor::Black};
  return {"", LogColor::Black};
}

// The port follows this clock after it was made, so a test can advance it between two calls. Ports
// are locals of the tests and end before these members.
struct PortFixture : ::testing::Test {
  TerminalPort Make(TerminalOptions options) { return TerminalPort(out, err, options, Texts, clock, NineOhFive); }
  std::ostringstream out, err;
  VirtualClock clock;
};

// Log stamps the time, Line does not. Black text gets no escape codes even when colour is on.
TEST_F(PortFixture, HumanLinesCarryTheTimestampAndColourOnlyOnAColourTerminal) {
  auto plain = Make({});
  plain.Log(LOG_FILE_OPEN_FAILED);
  plain.Line("The control panel has entered command mode\r\n", LogColor::Black);
  EXPECT_EQ(out.str(), "[09:05:07] Cannot open \"the\" file\nThe control panel has entered command mode\n");
  // Both ports write to the same stream, so it is emptied before the second one.
  out.str("");
  auto coloured = Make({.color = true});
  coloured.Log(LOG_FILE_OPEN_FAILED);
  coloured.Log(LOG_DEVICE_CONNECTED);
  EXPECT_EQ(out.str(), "\x1b[31m[09:05:07] Cannot open \"the\" file\x1b[0m\n[09:05:07] Device connected\n");
}

TEST_F(PortFixture, JsonModeWritesOneObjectPerLineOnStandardOutput) {
  auto port = Make({.json = true});
  port.Log(LOG_FILE_OPEN_FAILED);
  port.Line("E4 \x1b[2J\r\n", LogColor::Black);
  port.Progress(ProgressValue::Range, 0x10069);
  port.Progress(ProgressValue::Position, 7);
  EXPECT_EQ(out.str(),
            "{\"event\":\"log\",\"time\":\"09:05:07\",\"code\":0,\"text\":\"Cannot open \\\"the\\\" file\",\"color\":\"red\"}\n"
            "{\"event\":\"log\",\"text\":\"E4 \\u001b[2J\",\"color\":\"black\"}\n"
            "{\"event\":\"progress\",\"range\":105}\n"
            "{\"event\":\"progress\",\"position\":7}\n");
  EXPECT_TRUE(err.str().empty());
}

TEST_F(PortFixture, PipedProgressIsOneLinePerTenPercent) {
  auto port = Make({});
  port.Progress(ProgressValue::Range, 20);
  // With a range of 20 a tenth is two steps, so lines fall at 2, 4 and so on up to 20, ten in all.
  // Position 0 and the positions 21 to 25 add none.
  for (std::uint32_t p = 0; p <= 25; ++p) port.Progress(ProgressValue::Position, p);
  std::istringstream lines(err.str());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) ++count;
  EXPECT_EQ(count, 10);
  EXPECT_NE(err.str().find("progress 100% (20/20)"), std::string::npos);
  EXPECT_TRUE(out.str().empty());
}

// 50 steps in 10 seconds make 5.0 steps/s, and the 50 steps left take another 10 seconds.
TEST_F(PortFixture, LiveBarShowsRateAndTimeLeft) {
  auto port = Make({.liveProgress = true});
  port.Progress(ProgressValue::Range, 100);
  port.Progress(ProgressValue::Position, 0);
  clock.Advance(Millis(10'000));
  port.Progress(ProgressValue::Position, 50);
  EXPECT_NE(err.str().find("50%  50/100"), std::string::npos);
  EXPECT_NE(err.str().find("5.0 steps/s  0:10 left"), std::string::npos);
}

// The first page is at position 2, so position 22 means 20 pages, done in 4 seconds. The time left
// covers the whole range: 105 - 22 = 83 steps at 5.0 per second are 16.6 seconds, shown as 0:17.
TEST_F(PortFixture, PagesAreCountedFromTheRunsFirstPagePosition) {
  auto port = Make({.liveProgress = true});
  port.SetPages(100, 2);
  port.Progress(ProgressValue::Range, 105);
  port.Progress(ProgressValue::Position, 2);
  clock.Advance(Millis(4'000));
  port.Progress(ProgressValue::Position, 22);
  EXPECT_NE(err.str().find("20/100 pages    5.0 pages/s  0:17 left"), std::string::npos) << err.str();
}

// A run of 3 pages: 2 erase, 3 to 5 pages, 6 flash check.
ProgressPhase ThreePageRun(UpgradePhase told, std::uint32_t position) {
  // Page numbers start at 1: position 3 gives page 1 and position 5 page 3. Outside Write the page
  // fields keep their defaults.
  PhaseAt at;
  at.phase = told;
  if (told == UpgradePhase::Write) at = {told, position - 2, 3};
  return ProgressPhase{PhaseKeyword(told), PhaseText(at), at.page, at.pages};
}

// The run tells its phase before the progress that belongs to it, and only
// when it changes; nothing before position 2.
void Advance(TerminalPort& port, std::uint32_t position) {
  if (position == 2) port.Phase(UpgradePhase::Erase);
  if (position == 3) port.Phase(UpgradePhase::Write);
  if (position == 6) port.Phase(UpgradePhase::FlashCheck);
  port.Progress(ProgressValue::Position, position);
}

// Position 0 comes before any phase was told and has no phase key. Position 4 comes without a new
// Phase call, yet still carries write, now with page 2.
TEST_F(PortFixture, PhaseTravelsWithEveryProgressEventInJson) {
  auto port = Make({.json = true});
  port.SetPhaseSource(ThreePageRun);
  for (std::uint32_t p : {0U, 2U, 3U, 4U, 6U}) Advance(port, p);
  EXPECT_EQ(out.str(),
            "{\"event\":\"progress\",\"position\":0}\n"
            "{\"event\":\"progress\",\"position\":2,\"phase\":\"erase\"}\n"
            "{\"event\":\"progress\",\"position\":3,\"phase\":\"write\",\"page\":1,\"pages\":3}\n"
            "{\"event\":\"progress\",\"position\":4,\"phase\":\"write\",\"page\":2,\"pages\":3}\n"
            "{\"event\":\"progress\",\"position\":6,\"phase\":\"flash-check\"}\n");
}

// Percentages are cut, not rounded: of 80, position 2 is 2.5%, 3 is 3.75% and 6 is 7.5%. Positions
// 4 and 5 stay in the write phase and print nothing.
TEST_F(PortFixture, PipedProgressNamesEachNewPhaseOnce) {
  auto port = Make({});
  port.SetPhaseSource(ThreePageRun);
  port.Progress(ProgressValue::Range, 80);
  // The sequence sends its position before every pass: many repeats, and no
  // tenth crossed here.
  std::uint32_t previous = 0;
  for (std::uint32_t p : {2U, 2U, 2U, 3U, 3U, 4U, 5U, 6U, 6U, 6U}) {
    if (p != previous)
      Advance(port, p);
    else
      port.Progress(ProgressValue::Position, p);
    previous = p;
  }
  EXPECT_EQ(err.str(), "progress 2% (erase)\nprogress 3% (writing page 1 of 3)\nprogress 7% (flash check)\n");
}

// Position 5 of 8 is 62.5%, shown as 62%, and is page 3 of the run. SetPages was called too, but
// the phase text must replace the count.
TEST_F(PortFixture, LiveBarShowsThePhaseInPlaceOfTheCount) {
  auto port = Make({.liveProgress = true});
  port.SetPages(3, 2);
  port.SetPhaseSource(ThreePageRun);
  port.Progress(ProgressValue::Range, 8);
  port.Phase(UpgradePhase::Write);
  port.Progress(ProgressValue::Position, 5);
  EXPECT_NE(err.str().find("62%  writing page 3 of 3"), std::string::npos) << err.str();
  Advance(port, 6);
  EXPECT_NE(err.str().find("75%  flash check"), std::string::npos) << err.str();
  EXPECT_EQ(err.str().find("3/3 pages"), std::string::npos) << err.str();
}

TEST(TerminalSafe, NeutralisesControlCharacters) {
  EXPECT_EQ(TerminalSafe("ok\x1b[31m\x07"), "ok\\x1B[31m\\x07");
  EXPECT_EQ(JsonEscape("a\"b\\c\n\x01"), "a\\\"b\\\\c\\n\\u0001");
  // C1 controls, bidirectional overrides and bytes that are not UTF-8 never
  // reach the terminal, nor a JSON line.
  EXPECT_EQ(TerminalSafe("a\xC2\x9B" "31m\xE2\x80\xAE" "b\xFF"), "a\xEF\xBF\xBD" "31m\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  // Each invalid byte gets its own replacement character, so two bytes become two.
  EXPECT_EQ(JsonEscape("fw\xFF\xFE.bin"), "fw\xEF\xBF\xBD\xEF\xBF\xBD.bin");
}

}  // namespace
}  // namespace varlo::cli
