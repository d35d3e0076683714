/*
 * Drives UpgradeLauncher against a scripted device and checks what reaches the port, what is
 * written to the device and whether the run claim is given back. LaunchWorld joins the fake
 * backend, the linked device and the recording port; Play opens the channel and installs the
 * replies, so it has to come before Launch wherever a link is needed. Launch settles refusals and
 * state questions before it returns, so those results are read at once. Where it starts workers,
 * the tests call WaitUntilIdle before they check the outcome. Waits pass on a virtual clock except
 * in PanelLaunchTest, which uses the real one.
 */
#include "upgrade/launch.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <sstream>

#include "protocol/panel_frames.h"
#include "support/recording_port.h"
#include "support/scripted_unit.h"
#include "support/images.h"

namespace varlo {
namespace {

using test::FakeHidBackend;
using test::kBlank;
using test::kDevicePath;
using test::kReset;
using test::Line;
using test::ModeReport;
using test::PortEvent;
using test::RecordingPort;
using test::ScriptedUnit;

// The launch target number picks the name at the same position: target 1 gives lines that begin
// with Master and asks address 0xE4, target 2 gives Roll and asks 0xE1.
const TargetNames kNames = {"Panel", "Master", "Roll", "Yaw"};

// Byte 0 of an output report comes before the frame, so the magic sits at 1 and 2 and the type at
// 3. Unit commands carry the same magic, so the type has to be compared as well.
bool IsPanelFrame(const OutputReport& report) {
  return report[1] == kFrameMagic0 && report[2] == kFrameMagic1 &&
         (report[3] == FRAME_PANEL_START || report[3] == FRAME_PANEL_BLOCK);
}

// A device whose panel answers mode questions in turn and whose units answer
// run-state questions with the next state of their list (the last repeats;
// nullopt is silence). Panel transfer frames are acknowledged on request.
class LaunchWorld {
public:
  explicit LaunchWorld(Clock& worldClock) : clock(worldClock) {}

  // Sets the reply lists without taking the mutex, so it has to run before Launch starts a worker
  // that may ask. A failed ASSERT leaves Play only; the calling test goes on.
  void Play(std::deque<std::optional<Payload>> modeReplies,
            std::map<std::uint8_t, std::deque<std::optional<std::uint8_t>>> states, bool acknowledge = false) {
    m_modeReplies = std::move(modeReplies);
    m_states = std::move(states);
    ASSERT_TRUE(device.Channel().Open(kDevicePath));
    device.RecordLink({}, "");
    unit.emplace(backend, clock);
    unit->Script([this](const Payload& r) { return Answer(r); });
    if (acknowledge) {
      auto& state = backend.Device(kDevicePath);
      // The hook already installed is copied into inner and called first, so ordinary requests
      // still get their scripted answers. It is called unconditionally, which is why this wrapping
      // comes after the unit is set up.
      state.onWrite = [this, inner = state.onWrite](const OutputReport& report) {
        inner(report);
        // The block acknowledgement answers the start frame too, because the transfer accepts
        // either acknowledgement type at any of its waits.
        if (IsPanelFrame(report))
          backend.QueueRead(kDevicePath, {HidReadStatus::Report, PanelAcknowledgement(FRAME_PANEL_BLOCK_ACK)});
      };
    }
  }

  // The requests that came before the first one the worker sent.
  std::vector<Payload> RequestsBefore(const Payload& firstOfWorker) const {
    auto all = unit->Requests();
    // If firstOfWorker was not sent, find returns end and the whole list comes back.
    auto it = std::find(all.begin(), all.end(), firstOfWorker);
    return {all.begin(), it};
  }

  // Counts start frames and page headers, not the raw page data: a complete three-page transfer
  // gives 1 + 3 = 4, although 3 * 16 = 48 data reports are written as well. Each match adds 1
  // because the bool converts to 0 or 1.
  std::size_t RawReportsWritten() const {
    std::size_t n = 0;
    for (const auto& w : backend.Writes(kDevicePath)) n += IsPanelFrame(w);
    return n;
  }

  // Members are initialised in declaration order, so the clock stands before the backend and the
  // device that are built from it. It is a reference: the caller's clock must outlive the world.
  Clock& clock;
  mutable FakeHidBackend backend{clock};
  LinkedDevice device{backend, clock};
  RecordingPort port;
  // Empty until Play or LaunchDrainTest's Answer fills it, so a test that sets up no link must not
  // dereference it.
  std::optional<ScriptedUnit> unit;

private:
  // Returns the reports to queue for one request; an empty vector is silence. Mode replies are
  // used up one by one, and once they run out the device stays silent.
  std::vector<Payload> Answer(const Payload& request) {
    std::lock_guard guard(m_mutex);
    if (request == OrderModeReqBoard()) {
      if (m_modeReplies.empty()) return {};
      auto reply = m_modeReplies.front();
      m_modeReplies.pop_front();
      return reply ? std::vector<Payload>{*reply} : std::vector<Payload>{};
    }
    // A run-state question has four bytes: the unit asked, the host, one byte that is not checked
    // here, and the state code.
    if (request.size == 4 && request.bytes[1] == kHostAddress && request.bytes[3] == BOOT_RUN_STATE) {
      // Indexing adds an empty list for an address the test did not name, and such a unit counts
      // as silent.
      auto& list = m_states[request.bytes[0]];
      if (list.empty()) return {};
      auto state = list.front();
      // Keeping the last entry makes it repeat: with {0, 1} the first question gets 0 and every
      // later one gets 1.
      if (list.size() > 1) list.pop_front();
      if (!state) return {};
      // The second byte names the unit that was asked and the last one carries its state. The
      // launcher takes 1 as the boot loader and 0 as the application.
      return {Payload{0xE6, request.bytes[0], 0xAA, 0x03, *state}};
    }
    return {};
  }

  // Guards both lists, since requests come from the test's thread during Launch and from worker
  // threads afterwards.
  std::mutex m_mutex;
  std::deque<std::optional<Payload>> m_modeReplies;
  std::map<std::uint8_t, std::deque<std::optional<std::uint8_t>>> m_states;
};

class LaunchTest : public ::testing::Test {
protected:
  // Waits even when an ASSERT has ended the test body early. Members are destroyed in reverse
  // order, so image would go before launcher; no worker may still be running by then.
  void TearDown() override { launcher.WaitUntilIdle(); }

  VirtualClock clock;
  LaunchWorld world{clock};
  UpgradeLauncher launcher{world.device, world.port};
  // Ten bytes short of three full pages, which still counts as three pages because the last one is
  // partly filled.
  FirmwareImage image = test::PatternImage(3, {.shortBy = 10});
};

// Play is not called, so there is no link, and the image is empty too. The single log code shows
// that the link is checked before the image.
TEST_F(LaunchTest, WithoutLinkOnlyNotConnectedIsPosted) {
  FirmwareImage none;
  launcher.Launch(1, none, kNames);
  EXPECT_EQ(world.port.Events(), (std::vector<PortEvent>{kReset, {PortEvent::Log, LOG_NOT_CONNECTED, 0}}));
  EXPECT_FALSE(world.device.Claim().RunOn());
  EXPECT_TRUE(world.backend.Writes(kDevicePath).empty());
}

// The link is there this time, so the empty image is what stops the launch. The port is still
// reset first, and the claim is free again afterwards.
TEST_F(LaunchTest, WithoutImageNoFirmwareIsPosted) {
  world.Play({}, {});
  FirmwareImage none;
  launcher.Launch(0, none, kNames);
  EXPECT_EQ(world.port.Events(), (std::vector<PortEvent>{kReset, {PortEvent::Log, LOG_NO_FIRMWARE, 0}}));
  EXPECT_FALSE(world.device.Claim().RunOn());
  EXPECT_TRUE(world.backend.Writes(kDevicePath).empty());
}

TEST_F(LaunchTest, NothingHappensWhileBusy) {
  world.Play({ModeReport(1)}, {{0xE4, {1}}});
  // The test holds the claim itself, in the place of another run.
  world.device.Claim().Take();
  launcher.Launch(1, image, kNames);
  EXPECT_TRUE(world.port.Events().empty());
  EXPECT_TRUE(world.backend.Writes(kDevicePath).empty());
  // A refused launch must leave the claim as it was; releasing it here would end a run that
  // belongs to someone else.
  EXPECT_TRUE(world.device.Claim().RunOn());
}

TEST_F(LaunchTest, UnitInItsBootLoaderStartsTheSequenceAtOnce) {
  world.Play({ModeReport(1)}, {{0xE4, {1}}});
  launcher.Launch(1, image, kNames);
  const auto events = world.port.Events();
  ASSERT_GE(events.size(), 3U);
  // Only the first three events are compared, because the worker may already be adding its own.
  EXPECT_EQ(std::vector<PortEvent>(events.begin(), events.begin() + 3),
            (std::vector<PortEvent>{kReset, kBlank, Line(kLineCommandModeEntered)}));
  launcher.WaitUntilIdle();
  // OrderSetModeUpdate marks the worker's first request only because the device reports mode 1 at
  // once. With mode 0 the command-mode entry would send the same order earlier and the cut would
  // fall too soon.
  EXPECT_EQ(world.RequestsBefore(OrderSetModeUpdate()),
            (std::vector<Payload>{OrderModeReqBoard(), OrderRunStateReq(0xE4)}) );
  ASSERT_NE(launcher.LastRun(), nullptr);
  EXPECT_EQ(launcher.LastRun()->prepared.target, 0xE4);
  EXPECT_EQ(launcher.LastRun()->prepared.pageCount, 3U);
  EXPECT_EQ(world.unit->Count(OrderBootloader(0xE4)), 0);
  EXPECT_FALSE(world.device.Claim().Held());  // the last worker gave it back
}

TEST_F(LaunchTest, UnitInItsBootLoaderIsNotMadeToWaitForARestart) {
  world.Play({ModeReport(1)}, {{0xE1, {1}}});
  launcher.Launch(2, image, kNames);
  launcher.WaitUntilIdle();
  const auto all = world.unit->Requests();
  const auto times = world.unit->Times();
  // Requests and times run in parallel, so the index found in one list is used to look up the time
  // in the other.
  const auto asked = std::find(all.begin(), all.end(), OrderRunStateReq(0xE1));
  const auto worker = std::find(all.begin(), all.end(), OrderSetModeUpdate());
  ASSERT_NE(asked, all.end());
  ASSERT_NE(worker, all.end());
  EXPECT_LT(times[static_cast<std::size_t>(worker - all.begin())] - times[static_cast<std::size_t>(asked - all.begin())],
            1000);
}

TEST_F(LaunchTest, UnitInItsApplicationIsSentToItsBootLoaderFirst) {
  // Mode 0 makes the entry send the mode order and ask again, which uses the second reply. The
  // unit then reports state 0 and is sent to its boot loader.
  world.Play({ModeReport(0), ModeReport(1)}, {{0xE2, {0}}});
  launcher.Launch(3, image, kNames);
  launcher.WaitUntilIdle();
  const auto all = world.unit->Requests();
  ASSERT_GE(all.size(), 5U);
  EXPECT_EQ(std::vector<Payload>(all.begin(), all.begin() + 5),
            (std::vector<Payload>{OrderModeReqBoard(), OrderSetModeUpdate(), OrderModeReqBoard(),
                                  OrderRunStateReq(0xE2), OrderBootloader(0xE2)}));
  // The unit gets a second to restart before the worker starts.
  EXPECT_GE(clock.NowMs() - world.unit->Times()[4], 1000);
  // The script keeps answering 0, yet a run was started: after the restart pause the launch goes
  // on without needing a report of state 1 from this unit.
  ASSERT_NE(launcher.LastRun(), nullptr);
  EXPECT_EQ(launcher.LastRun()->prepared.target, 0xE2);
}

// A state list that should stop the launch: 2 is neither application nor boot loader, and nullopt
// is no answer at all.
struct NotInBootCase {
  const char* name;
  std::deque<std::optional<std::uint8_t>> states;
  // GoogleTest finds this overload through the argument's type and prints the case name instead of
  // the object's raw bytes.
  friend void PrintTo(const NotInBootCase& c, std::ostream* os) { *os << c.name; }
};

class UnitNotInBootTest : public LaunchTest, public ::testing::WithParamInterface<NotInBootCase> {};

TEST_P(UnitNotInBootTest, ClearsBusyAndStartsNothing) {
  world.Play({ModeReport(1)}, {{0xE1, GetParam().states}});
  launcher.Launch(2, image, kNames);
  EXPECT_EQ(world.port.Events(), (std::vector<PortEvent>{kReset, kBlank, Line(kLineCommandModeEntered),
                                                         Line("RollNot in BOOT state\r\n")}));
  EXPECT_FALSE(world.device.Claim().RunOn());
  EXPECT_FALSE(launcher.IsRunning());
  EXPECT_EQ(launcher.LastRun(), nullptr);
  // The state question is the last request, so no boot loader order went out: a restart is ordered
  // for state 0, not for an odd or absent answer.
  EXPECT_EQ(world.unit->Requests().back(), OrderRunStateReq(0xE1));
}

// The generator turns the case name into part of the test name, so it has to be unique and limited
// to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(States, UnitNotInBootTest,
                         ::testing::Values(NotInBootCase{"StateTwo", {2}}, NotInBootCase{"Silent", {std::nullopt}}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(LaunchTest, FailedCommandModeEntryClearsBusyAndAsksNoUnit) {
  world.Play({std::nullopt}, {{0xE4, {1}}});
  // This line is missing from the final list because the command-mode entry blanks the log before
  // it fails. The panel launch further down has no blank and keeps such a line.
  world.port.Line("earlier\r\n", LogColor::Black);
  launcher.Launch(1, image, kNames);
  EXPECT_EQ(world.port.Lines(), std::vector<std::string>{std::string(kLineCommandModeFailed)});
  EXPECT_EQ(world.port.Events().back(), Line(kLineCommandModeFailed, LogColor::Red));
  EXPECT_FALSE(world.device.Claim().RunOn());
  EXPECT_EQ(world.unit->Count(OrderRunStateReq(0xE4)), 0);
}

TEST_F(LaunchTest, ImageTooLargeToVerifyIsRefusedBeforeAnythingIsSent) {
  // State 2 ends the second launch below with a "not in BOOT" line, so no worker starts for the
  // 704 pages. That launch also needs the one mode reply, which is still unused because the
  // refused launch asked nothing.
  world.Play({ModeReport(1)}, {{0xE4, {2}}});
  launcher.Launch(1, test::PatternImage(705), kNames);
  EXPECT_EQ(world.port.Events(), (std::vector<PortEvent>{
                                     kReset, Line("The firmware file is too large to verify: at most 704 pages\r\n",
                                                  LogColor::Red)}));
  EXPECT_TRUE(world.backend.Writes(kDevicePath).empty());
  EXPECT_FALSE(world.device.Claim().RunOn());
  // 704 pages can be verified: the launch goes on.
  world.port.Clear();
  launcher.Launch(1, test::PatternImage(704), kNames);
  EXPECT_EQ(world.port.Lines().back(), "MasterNot in BOOT state\r\n");
}

TEST_F(LaunchTest, ImageTooLargeForThePanelIsRefusedBeforeAnythingIsSent) {
  // The panel would answer that it is in its boot loader, so only the size can stop this launch.
  // 256 pages are well under the 704 that can be verified; the panel's own limit of 255 applies
  // here.
  world.Play({}, {{0xE3, {1}}});
  launcher.Launch(0, test::PatternImage(256), kNames);
  EXPECT_EQ(world.port.Events(),
            (std::vector<PortEvent>{
                kReset, Line("The firmware file is too large for the control panel: at most 255 pages\r\n", LogColor::Red)}));
  EXPECT_TRUE(world.backend.Writes(kDevicePath).empty());
  EXPECT_FALSE(world.device.Claim().RunOn());
}

TEST_F(LaunchTest, PanelInItsApplicationIsRestartedAndAskedAgain) {
  // Both answers are 0, so the panel still runs its application after the restart, and the launch
  // gives up after the second question.
  world.Play({}, {{0xE3, {0, 0}}});
  world.port.Line("earlier\r\n", LogColor::Black);
  launcher.Launch(0, image, kNames);
  EXPECT_EQ(world.unit->Requests(),
            (std::vector<Payload>{OrderRunStateReq(0xE3), OrderBootloader(0xE3), OrderRunStateReq(0xE3)}));
  const auto times = world.unit->Times();
  EXPECT_EQ(times[2] - times[1], 2000 + 50);  // the pause, then one empty read of the drain
  // Neither the command-mode entry nor the blank: the panel is asked directly.
  EXPECT_EQ(world.port.Lines(), (std::vector<std::string>{"earlier\r\n", "Panel不在BOOT状态\r\n"}));
  EXPECT_FALSE(world.device.Claim().RunOn());
  EXPECT_EQ(launcher.LastRun(), nullptr);
}

TEST_F(LaunchTest, PanelSentToItsBootLoaderGetsTheTransfer) {
  // The first question gets 0 and leads to the restart; the second gets 1 and lets the transfer
  // begin.
  world.Play({}, {{0xE3, {0, 1}}});  // never acknowledges: the transfer fails
  launcher.SetPageSumOutput(nullptr);
  launcher.Launch(0, image, kNames);
  launcher.WaitUntilIdle();
  const auto requests = world.unit->Requests();
  ASSERT_GE(requests.size(), 3U);
  EXPECT_EQ(std::vector<Payload>(requests.begin(), requests.begin() + 3),
            (std::vector<Payload>{OrderRunStateReq(0xE3), OrderBootloader(0xE3), OrderRunStateReq(0xE3)}));
  EXPECT_EQ(world.unit->Times()[2] - world.unit->Times()[1], 2000 + 50);
  ASSERT_NE(launcher.LastRun(), nullptr);
  EXPECT_EQ(world.RawReportsWritten(), 1U);  // the start frame
  EXPECT_EQ(world.port.LogCodes(), std::vector<unsigned>{LOG_UPGRADE_FAILED});
  // A panel launch that reaches the transfer reports its outcome as a log code and adds no text
  // line.
  EXPECT_TRUE(world.port.Lines().empty());
  EXPECT_FALSE(world.device.Claim().RunOn());
}

// Silence differs from state 0: no boot loader order is sent and the question is not repeated.
TEST_F(LaunchTest, SilentPanelIsNotInBoot) {
  world.Play({}, {});
  launcher.Launch(0, image, kNames);
  EXPECT_EQ(world.unit->Requests(), std::vector<Payload>{OrderRunStateReq(0xE3)});
  EXPECT_EQ(world.port.Lines(), std::vector<std::string>{"Panel不在BOOT状态\r\n"});
  EXPECT_FALSE(world.device.Claim().RunOn());
}

// The drains before each state question: a run-state reply still queued from
// before must not be taken as the answer.
class LaunchDrainTest : public LaunchTest {
protected:
  // Takes the place of Play where a test needs a script of its own, to send two reports for one
  // request, to count questions or to change the backend in the middle of a launch.
  void Answer(std::function<std::vector<Payload>(const Payload&)> answer) {
    ASSERT_TRUE(world.device.Channel().Open(kDevicePath));
    world.device.RecordLink({}, "");
    world.unit.emplace(world.backend, clock);
    world.unit->Script(std::move(answer));
  }
  // Puts a report in the read queue before anything is asked, so it lies ahead of the real answer.
  void QueueStale(const Payload& reply) {
    world.backend.QueueRead(kDevicePath, {HidReadStatus::Report, test::ReplyReport(reply)});
  }
};

TEST_F(LaunchDrainTest, StaleReplyBehindTheModeReportIsNotTheUnitsState) {
  // The mode report comes with an old "boot loader" report behind it; the
  // unit really runs its application and must be sent to its boot loader.
  Answer([](const Payload& r) -> std::vector<Payload> {
    if (r == OrderModeReqBoard()) return {ModeReport(1), Payload{0xE6, 0xE4, 0xAA, 0x03, 0x01}};
    if (r == OrderRunStateReq(0xE4)) return {Payload{0xE6, 0xE4, 0xAA, 0x03, 0x00}};
    return {};
  });
  launcher.Launch(1, image, kNames);
  launcher.WaitUntilIdle();
  // If the old 0x01 were taken as the answer, the unit would seem to be in its boot loader and
  // this count would be 0.
  EXPECT_EQ(world.unit->Count(OrderBootloader(0xE4)), 1);
}

TEST_F(LaunchDrainTest, StalePanelReplyQueuedBeforeTheLaunchIsNotThePanelsState) {
  Answer([n = 0](const Payload& r) mutable -> std::vector<Payload> {
    // The counter lives in the mutable lambda: the first question gets 0, the later ones 1. Only a
    // launch that drops the queued 0x01 sees the 0 and orders the restart.
    if (r == OrderRunStateReq(0xE3)) return {Payload{0xE6, 0xE3, 0xAA, 0x03, std::uint8_t(++n == 1 ? 0 : 1)}};
    return {};
  });
  QueueStale(Payload{0xE6, 0xE3, 0xAA, 0x03, 0x01});
  launcher.SetPageSumOutput(nullptr);
  launcher.Launch(0, image, kNames);
  launcher.WaitUntilIdle();
  EXPECT_EQ(world.unit->Count(OrderBootloader(0xE3)), 1);
}

TEST_F(LaunchDrainTest, PanelReplyQueuedDuringItsRestartIsNotItsNewState) {
  // The panel sends an "application" report as it goes down; after the pause
  // it answers "boot loader", which is the answer that counts.
  Answer([n = 0](const Payload& r) mutable -> std::vector<Payload> {
    if (r == OrderBootloader(0xE3)) return {Payload{0xE6, 0xE3, 0xAA, 0x03, 0x00}};
    if (r == OrderRunStateReq(0xE3)) return {Payload{0xE6, 0xE3, 0xAA, 0x03, std::uint8_t(++n == 1 ? 0 : 1)}};
    return {};
  });
  launcher.SetPageSumOutput(nullptr);
  launcher.Launch(0, image, kNames);
  launcher.WaitUntilIdle();
  // Without the drain after the pause, the 0x00 queued by the restart would be read as the new
  // state, and the launch would end with the "not in BOOT" line and no run.
  EXPECT_NE(launcher.LastRun(), nullptr);
  EXPECT_EQ(world.port.Lines(), std::vector<std::string>{});
}

TEST_F(LaunchDrainTest, PanelBootloaderRequestThatCannotBeSentIsNotInBoot) {
  // The state question goes out, then the link refuses every write: no
  // restart pause, no second question, the "not in BOOT" line.
  Answer([this](const Payload& r) -> std::vector<Payload> {
    if (r == OrderRunStateReq(0xE3)) {
      // Set while the first question is being answered, so that question and its reply still go
      // through and the boot loader order is the first write to be refused.
      world.backend.Device(kDevicePath).writeStatus = HidWriteStatus::Failed;
      return {Payload{0xE6, 0xE3, 0xAA, 0x03, 0x00}};
    }
    return {};
  });
  const std::int64_t start = clock.NowMs();
  launcher.Launch(0, image, kNames);
  EXPECT_EQ(world.unit->Requests(), std::vector<Payload>{OrderRunStateReq(0xE3)});
  EXPECT_EQ(world.port.Lines(), std::vector<std::string>{"Panel不在BOOT状态\r\n"});
  // The restart pause alone takes 2000 ms, so a shorter time shows that it was skipped.
  EXPECT_LT(clock.NowMs() - start, 2000);
  EXPECT_EQ(launcher.LastRun(), nullptr);
  EXPECT_FALSE(world.device.Claim().RunOn());
}

// Valid targets are 0 to 3. Link and image are both good here, so the number alone stops the
// launch, before even the port reset.
TEST_F(LaunchTest, OutOfRangeTargetDoesNothing) {
  world.Play({ModeReport(1)}, {});
  launcher.Launch(4, image, kNames);
  launcher.Launch(-1, image, kNames);
  EXPECT_TRUE(world.port.Events().empty());
  EXPECT_FALSE(world.device.Claim().RunOn());
}

// The control panel's transfer runs two threads that hand acknowledgements
// over a flag; they run on the real clock, where their waits are short.
class PanelLaunchTest : public ::testing::Test {
protected:
  // The workers may still be writing to sums, which is declared last and so destroyed first.
  void TearDown() override { launcher.WaitUntilIdle(); }

  LaunchWorld world{RealClock()};
  UpgradeLauncher launcher{world.device, world.port};
  std::ostringstream sums;
};

TEST_F(PanelLaunchTest, PanelInItsBootLoaderTakesTheWholeImage) {
  world.Play({}, {{0xE3, {1}}}, true);
  launcher.SetPageSumOutput(&sums);
  const FirmwareImage image = test::PatternImage(3, {.shortBy = 10});
  launcher.Launch(0, image, kNames);
  // The transfer ends with a settle of 1000 ms on the real clock, so the worker is still there
  // when Launch returns.
  EXPECT_TRUE(launcher.IsRunning());
  EXPECT_TRUE(world.device.Claim().RunOn());
  launcher.WaitUntilIdle();
  EXPECT_EQ(world.port.LogCodes(), std::vector<unsigned>{LOG_UPGRADE_DONE});
  EXPECT_EQ(world.RawReportsWritten(), 4U);  // the start frame and three page headers
  EXPECT_EQ(world.unit->Requests().back(), OrderNormal(0xE3));
  const std::string printed = sums.str();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 3);
  EXPECT_FALSE(world.device.Claim().RunOn());
}

TEST_F(PanelLaunchTest, NoSecondWorkerWhileOneRunsEvenWithTheRunOver) {
  // A panel in its boot loader that never acknowledges: the transfer waits.
  world.Play({}, {{0xE3, {1}}}, false);
  FirmwareImage image = test::PatternImage(2);
  // The wait for the start acknowledgement lasts about five seconds, 101 sleeps of 50 ms, so the
  // worker is still alive during the calls below.
  launcher.Launch(0, image, kNames);
  ASSERT_TRUE(launcher.IsRunning());
  world.port.Clear();
  // From here the claim no longer shows a run although the worker lives on, so the calls below
  // have to be held back by the worker itself.
  world.device.Claim().EndRun();  // as the removal handler does
  const auto writes = world.backend.Writes(kDevicePath).size();
  launcher.Launch(0, image, kNames);
  launcher.Launch(1, image, kNames);
  // The other entry points that talk to the device must stay quiet as well; the unchanged write
  // count covers all five calls.
  SwitchToCommandMode(world.device, world.port);
  QueryStatusAndRestart(world.device, world.port, 0, kNames);
  ProbeReply(world.device, world.port, 0, kNames);
  EXPECT_EQ(world.backend.Writes(kDevicePath).size(), writes);
  for (const auto& e : world.port.Events()) EXPECT_EQ(e.kind, PortEvent::Progress);  // the transfer's only
  // The start is acknowledged, then the device goes: the listener ends on
  // the removal, the transfer on its next write, and the launcher is free.
  world.backend.QueueRead(kDevicePath, {HidReadStatus::Report, PanelAcknowledgement(FRAME_PANEL_BLOCK_ACK)});
  world.backend.Remove(kDevicePath);
  launcher.WaitUntilIdle();
  // A single code, from the first launch: the refused ones posted no outcome of their own.
  EXPECT_EQ(world.port.LogCodes(), std::vector<unsigned>{LOG_UPGRADE_FAILED});
  EXPECT_FALSE(launcher.IsRunning());
}

}  // namespace
}  // namespace varlo
