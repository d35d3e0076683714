/*
 * Exercises the maintenance buttons: entering command mode, querying a unit's state to restart it,
 * and showing a raw reply. The fixture opens a fake device and lets a scripted unit answer the
 * requests, while a recording port collects the lines meant for the user. For units other than the
 * panel, the buttons first bring the panel into command mode; the panel itself is asked directly.
 * The tests compare the order of events, the requests sent and the virtual time spent. They also
 * check that a button stays off the channel while an upgrade claims it.
 */
#include "upgrade/maintenance.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "support/recording_port.h"
#include "support/scripted_unit.h"

namespace varlo {
namespace {

using test::FakeHidBackend;
using test::kBlank;
using test::kReset;
using test::Line;
using test::ModeReport;
using test::PortEvent;
using test::RecordingPort;
using test::RunStateReport;
using test::ScriptedUnit;

// Indexed by target number: 0 is the panel at address 0xE3, 1 is 0xE4 and 2 is 0xE1. Messages put
// the name straight in front of the text without a space.
const TargetNames kNames = {"Panel", "Master", "Roll", "Yaw"};

class PanelFixture : public ::testing::Test {
protected:
  // A failed assertion here keeps the test body from running on a closed channel.
  void SetUp() override { ASSERT_TRUE(device.Channel().Open(test::kDevicePath)); }

  // The panel answers mode questions from `modeReplies` in turn, each unit
  // its run state from `runStates`.
  void Play(std::vector<std::optional<Payload>> modeReplies, std::map<std::uint8_t, Payload> runStates = {}) {
    m_modeReplies = std::move(modeReplies);
    m_runStates = std::move(runStates);
    // Builds a fresh unit on the backend. Tests that never call Play have no unit and must not
    // dereference it.
    unit.emplace(backend, clock);
    unit->Script([this](const Payload& request) -> std::vector<Payload> {
      // Mode answers are used up one by one. An empty optional stands for one unanswered question,
      // and so does an exhausted list.
      if (request == OrderModeReqBoard()) {
        if (m_modeReplies.empty()) return {};
        auto reply = m_modeReplies.front();
        m_modeReplies.erase(m_modeReplies.begin());
        return reply ? std::vector<Payload>{*reply} : std::vector<Payload>{};
      }
      // Run-state requests have four bytes, with the unit's address first and the question last.
      // Unlike mode answers these are not consumed, so a unit gives the same state each time.
      if (request.size == 4 && request.bytes[3] == BOOT_RUN_STATE) {
        auto it = m_runStates.find(request.bytes[0]);
        if (it != m_runStates.end()) return {it->second};
      }
      return {};
    });
  }

  VirtualClock clock;
  FakeHidBackend backend{clock};
  LinkedDevice device{backend, clock};
  RecordingPort port;
  std::optional<ScriptedUnit> unit;

private:
  // Members rather than locals of Play, because the script reads and shortens them on later
  // requests.
  std::vector<std::optional<Payload>> m_modeReplies;
  std::map<std::uint8_t, Payload> m_runStates;
};

// --- Command-mode entry --------------------------------------------------

struct EntryCase {
  // Also becomes the test name, so it must be unique and consist of letters and digits.
  const char* name;
  std::vector<std::optional<Payload>> replies;
  bool entered;
  bool switched;  // ORDER_SETMODE_UPDATE was sent
  // Found by GoogleTest through the argument type; failures then print the case name instead of
  // raw bytes.
  friend void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }
};

class EnterCommandModeTest : public PanelFixture, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EnterCommandModeTest, FollowsThePanelsAnswers) {
  Play(GetParam().replies);
  EXPECT_EQ(EnterCommandMode(device.Channel()), GetParam().entered);
  EXPECT_EQ(unit->Count(OrderSetModeUpdate()), GetParam().switched ? 1 : 0);
  // A switch is confirmed by asking a second time, so it takes two mode questions; otherwise the
  // first answer decides.
  EXPECT_EQ(unit->Count(OrderModeReqBoard()), GetParam().switched ? 2 : 1);
}

// The first answer is read loosely, with any non-zero mode accepted, but after a switch the mode
// must be exactly 1. An answer of the wrong length or from another unit counts as none, and then
// no switch is tried.
INSTANTIATE_TEST_SUITE_P(
    Answers, EnterCommandModeTest,
    ::testing::Values(
        EntryCase{"AlreadyInCommandMode", {ModeReport(1)}, true, false},
        EntryCase{"AnyNonZeroModeCountsAtFirst", {ModeReport(2)}, true, false},
        EntryCase{"SwitchedFromNormalMode", {ModeReport(0), ModeReport(1)}, true, true},
        EntryCase{"OnlyModeOneCountsAfterSwitch", {ModeReport(0), ModeReport(2)}, false, true},
        EntryCase{"NoAnswerAfterSwitch", {ModeReport(0), std::nullopt}, false, true},
        EntryCase{"FiveByteReport", {Payload{0xE6, 0xE3, 0x03, 0x01, 0x00}}, false, false},
        EntryCase{"ThreeByteReport", {Payload{0xE6, 0xE3, 0x03}}, false, false},
        EntryCase{"ReportFromAnotherUnit", {Payload{0xE6, 0xE4, 0x03, 0x01}}, false, false},
        EntryCase{"NoAnswer", {std::nullopt}, false, false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(PanelFixture, EntryWaitsOneSecondAfterTheSwitch) {
  Play({ModeReport(0), ModeReport(1)});
  EXPECT_TRUE(EnterCommandMode(device.Channel()));
  EXPECT_EQ(clock.NowMs(), 1000);  // both answers were queued: no read had to wait
}

TEST_F(PanelFixture, EntryWithoutAnswerGivesUpAfterTenTries) {
  Play({std::nullopt});
  EXPECT_FALSE(EnterCommandMode(device.Channel()));
  // Ten tries, each with a 50 ms read wait and a 100 ms pause. Silence does not lead to a switch
  // request.
  EXPECT_EQ(clock.NowMs(), 1500);
}

TEST_F(PanelFixture, CommandModeButtonReplacesTheLogWithBlankAndResult) {
  Play({ModeReport(0), ModeReport(1)});
  SwitchToCommandMode(device, port);
  // The blank entry must come first, since it is what replaces the old log.
  EXPECT_EQ(port.Events(), (std::vector<PortEvent>{kBlank, Line(kLineCommandModeEntered)}));
}

TEST_F(PanelFixture, CommandModeButtonFailureIsTheChineseRedLine) {
  Play({std::nullopt});
  SwitchToCommandMode(device, port);
  EXPECT_EQ(port.Events(),
            (std::vector<PortEvent>{kBlank, Line("控制面板无法进入指令模式\r\n", LogColor::Red)}));
  // The button takes the claim for its own exchange and must give it back on failure too;
  // otherwise the next button would do nothing.
  EXPECT_FALSE(device.Claim().RunOn());
}

TEST_F(PanelFixture, CommandModeButtonWithoutLinkFailsAtOnce) {
  device.Channel().Close();
  SwitchToCommandMode(device, port);
  EXPECT_EQ(port.Lines(), std::vector<std::string>{std::string(kLineCommandModeFailedPanelButton)});
  // The request cannot be written, so no answer is awaited. Waiting on a closed channel would have
  // cost 1000 ms.
  EXPECT_EQ(clock.NowMs(), 0);
}

// Every maintenance button keeps off the channel while an upgrade holds it,
// also when the run is over (its device went away) but a worker has not yet
// ended.
class ClaimedDeviceTest : public PanelFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(ClaimedDeviceTest, ButtonsDoNothingAtAll) {
  const bool runOn = GetParam();
  device.Claim().Take();
  if (!runOn) {
    // One worker is handed the claim and never leaves, so ending the run leaves it held: RunOn is
    // false while Held stays true.
    device.Claim().HandTo(1);
    device.Claim().EndRun();
  }
  // Answers are ready for each button, so silence in the log cannot be mistaken for a device that
  // did not reply.
  Play({ModeReport(1)}, {{0xE4, RunStateReport(0xE4, 0)}, {0xE3, RunStateReport(0xE3, 0)}});
  // Covers both routes: target 0 is asked directly, target 1 goes through command mode.
  for (int target : {0, 1}) {
    SwitchToCommandMode(device, port);
    QueryStatusAndRestart(device, port, target, kNames);
    ProbeReply(device, port, target, kNames);
  }
  EXPECT_TRUE(port.Events().empty());
  EXPECT_TRUE(backend.Writes(test::kDevicePath).empty());
  // A refused button must neither end the upgrade's run nor release a claim it did not take.
  EXPECT_EQ(device.Claim().RunOn(), runOn);
  EXPECT_TRUE(device.Claim().Held());
}

INSTANTIATE_TEST_SUITE_P(Claims, ClaimedDeviceTest, ::testing::Values(true, false),
                         [](const auto& row) { return row.param ? "RunOn" : "WorkerRunning"; });

// --- Run state and restart -----------------------------------------------

struct StateCase {
  const char* name;
  std::optional<Payload> reply;
  UnitRunState state;
  friend void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }
};

class QueryUnitStateTest : public PanelFixture, public ::testing::WithParamInterface<StateCase> {};

TEST_P(QueryUnitStateTest, AcceptsOnlyExactAnswersOfTheAskedUnit) {
  std::map<std::uint8_t, Payload> states;
  // A case without a reply leaves the map empty, and the unit then stays silent.
  if (GetParam().reply) states[0xE4] = *GetParam().reply;
  Play({}, states);
  EXPECT_EQ(QueryUnitState(device.Channel(), 0xE4), GetParam().state);
}

// A valid answer has exactly five bytes, for example E6 E4 AA 03 00: the asked unit's address is
// second and the state last. State 0 is the application and 1 the boot loader; state 2, another
// length or another unit gives Unknown.
INSTANTIATE_TEST_SUITE_P(
    Answers, QueryUnitStateTest,
    ::testing::Values(StateCase{"Application", RunStateReport(0xE4, 0), UnitRunState::Application},
                      StateCase{"BootLoader", RunStateReport(0xE4, 1), UnitRunState::Bootloader},
                      StateCase{"StateTwo", RunStateReport(0xE4, 2), UnitRunState::Unknown},
                      StateCase{"SixBytes", Payload{0xE6, 0xE4, 0xAA, 0x03, 0x01, 0x00}, UnitRunState::Unknown},
                      StateCase{"FourBytes", Payload{0xE6, 0xE4, 0xAA, 0x03}, UnitRunState::Unknown},
                      StateCase{"OtherUnit", RunStateReport(0xE1, 1), UnitRunState::Unknown},
                      StateCase{"NoAnswer", std::nullopt, UnitRunState::Unknown}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(PanelFixture, RestartSendsUnitInApplicationToItsBootLoader) {
  Play({ModeReport(1)}, {{0xE4, RunStateReport(0xE4, 0)}});
  QueryStatusAndRestart(device, port, 1, kNames);
  EXPECT_EQ(port.Events(), (std::vector<PortEvent>{kBlank, Line(kLineCommandModeEntered),
                                                   Line("MasterThe current status is APP, sending a restart request\r\n")}));
  // The restart goes to the opposite side: a unit in its application is sent to the boot loader,
  // and one in the boot loader to its application.
  EXPECT_EQ(unit->Requests().back(), OrderBootloader(0xE4));
}

TEST_F(PanelFixture, RestartSendsUnitInBootLoaderToItsApplication) {
  Play({ModeReport(1)}, {{0xE1, RunStateReport(0xE1, 1)}});
  QueryStatusAndRestart(device, port, 2, kNames);
  EXPECT_EQ(port.Lines().back(), "RollThe current status is BOOT, sending a restart request\r\n");
  EXPECT_EQ(unit->Requests().back(), OrderNormal(0xE1));
}

TEST_F(PanelFixture, RestartOfThePanelAsksItDirectlyAndKeepsTheLog) {
  Play({}, {{0xE3, RunStateReport(0xE3, 0)}});
  QueryStatusAndRestart(device, port, 0, kNames);
  EXPECT_EQ(port.Events(),
            std::vector<PortEvent>{Line("PanelThe current status is APP, sending a restart request\r\n")});
  // The full list shows that no mode question precedes the query, because the panel needs no
  // command mode to be asked about itself.
  EXPECT_EQ(unit->Requests(), (std::vector<Payload>{OrderRunStateReq(0xE3), OrderBootloader(0xE3)}));
}

TEST_F(PanelFixture, RestartAfterInvalidStateSendsNothingMore) {
  Play({ModeReport(1)}, {{0xE4, RunStateReport(0xE4, 2)}});
  QueryStatusAndRestart(device, port, 1, kNames);
  EXPECT_EQ(port.Lines().back(), "MasterStatus query failed\r\n");
  // The query is the last request: with an unknown state there is no telling which way to restart.
  EXPECT_EQ(unit->Requests().back(), OrderRunStateReq(0xE4));
}

TEST_F(PanelFixture, RestartTakesUpAStaleReplyBeforeAsking) {
  Play({}, {{0xE3, RunStateReport(0xE3, 1)}});
  // A leftover answer that says APP, while the unit itself now says BOOT. If the queue were not
  // drained first, the old state would decide and the restart would go the wrong way.
  backend.QueueRead(test::kDevicePath, {HidReadStatus::Report, test::ReplyReport(RunStateReport(0xE3, 0))});
  QueryStatusAndRestart(device, port, 0, kNames);
  EXPECT_EQ(port.Lines().back(), "PanelThe current status is BOOT, sending a restart request\r\n");
}

TEST_F(PanelFixture, RestartWithFailedCommandModeNeverAsksTheUnit) {
  Play({std::nullopt}, {{0xE4, RunStateReport(0xE4, 0)}});
  QueryStatusAndRestart(device, port, 1, kNames);
  EXPECT_EQ(port.Events(), (std::vector<PortEvent>{kBlank, Line(kLineCommandModeFailed, LogColor::Red)}));
  // The unit would have answered, so the count of zero shows that the failed entry stopped the
  // button.
  EXPECT_EQ(unit->Count(OrderRunStateReq(0xE4)), 0);
}

TEST_F(PanelFixture, RestartThatCannotBeWrittenSaysSo) {
  // The answer arrives, then the write side fails for the restart request.
  Play({}, {{0xE3, RunStateReport(0xE3, 1)}});
  auto& state = backend.Device(test::kDevicePath);
  // Copied before the handler is replaced, so that the scripted unit keeps answering from inside
  // the new one.
  auto answer = state.onWrite;
  state.onWrite = [&](const OutputReport& report) {
    answer(report);
    // Waits for a command frame: failing at the preamble would already block the state query. The
    // query itself gets through, and the writes after it fail.
    if (report[3] == FRAME_COMMAND) backend.Device(test::kDevicePath).writeStatus = HidWriteStatus::Failed;
  };
  QueryStatusAndRestart(device, port, 0, kNames);
  // The restart line is logged before the request is written, so a failed write shows up as a
  // second line.
  EXPECT_EQ(port.Lines(), (std::vector<std::string>{"PanelThe current status is BOOT, sending a restart request\r\n",
                                                    "fail in send\r\n"}));
}

TEST_F(PanelFixture, RestartWithoutLinkOnThePanelReportsFailedQuery) {
  device.Channel().Close();
  QueryStatusAndRestart(device, port, 0, kNames);
  // An unwritable query looks the same to the user as an unanswered one.
  EXPECT_EQ(port.Lines(), std::vector<std::string>{"PanelStatus query failed\r\n"});
}

// --- Reply probe -----------------------------------------------------------

TEST_F(PanelFixture, ProbeShowsTheAnswerInHex) {
  Play({ModeReport(1)}, {{0xE4, RunStateReport(0xE4, 0)}});
  ProbeReply(device, port, 1, kNames);
  // The reset comes before command mode is entered, and the blank entry belongs to that entry.
  EXPECT_EQ(port.Events(), (std::vector<PortEvent>{kReset, kBlank, Line(kLineCommandModeEntered),
                                                   Line("MasterE6 E4 AA 03 00 \r\n")}));
}

TEST_F(PanelFixture, ProbeShowsAFullPayloadWhole) {
  Payload longest;
  // Consecutive values make a missing or repeated byte visible in the output.
  for (std::size_t i = 0; i < kMaxPayload; ++i) longest.Push(static_cast<std::uint8_t>(0xA0 + i));
  Play({}, {{0xE3, longest}});
  ProbeReply(device, port, 0, kNames);
  const std::string line = port.Lines().back();
  // The name takes 5 characters, 53 bytes of three characters each take 159, and the line end
  // takes 2.
  ASSERT_EQ(line.size(), 5 + 159 + 2);
  EXPECT_EQ(line.substr(0, 14), "PanelA0 A1 A2 ");
  // The last byte is 0xA0 + 52 = 0xD4. Its trailing space is kept in front of the line end.
  EXPECT_EQ(line.substr(line.size() - 5), "D4 \r\n");
}

TEST_F(PanelFixture, ProbeShowsWhateverValidReplyComesFirst) {
  // Not a run-state answer, though a valid packet. The probe shows the bytes it received without
  // checking their meaning.
  Play({}, {{0xE3, Payload{0xE6, 0xE3, 0x05, 0x01, 0x02}}});
  ProbeReply(device, port, 0, kNames);
  EXPECT_EQ(port.Lines().back(), "PanelE6 E3 05 01 02 \r\n");
}

TEST_F(PanelFixture, ProbeWithoutAnswer) {
  Play({});
  ProbeReply(device, port, 0, kNames);
  // No blank entry here, as the panel is probed without entering command mode.
  EXPECT_EQ(port.Events(), (std::vector<PortEvent>{kReset, Line("PanelNo data reply\r\n")}));
}

TEST_F(PanelFixture, ProbeWithoutLink) {
  device.Channel().Close();
  ProbeReply(device, port, 0, kNames);
  ProbeReply(device, port, 1, kNames);
  // Without a link the two routes fail at different points: the panel's own probe at sending the
  // query, the other unit's already at entering command mode, which adds the blank entry and the
  // red line.
  EXPECT_EQ(port.Events(), (std::vector<PortEvent>{kReset, Line("Panelfail in send\r\n"), kReset, kBlank,
                                                   Line(kLineCommandModeFailed, LogColor::Red)}));
}

}  // namespace
}  // namespace varlo
