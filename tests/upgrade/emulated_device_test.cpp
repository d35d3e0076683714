// The maintenance actions, the control panel's transfer and the upgrade
// launch against the emulated device, through the real link code.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "emulator/device_emulator.h"
#include "emulator/emulated_hid_backend.h"
#include "upgrade/maintenance.h"
#include "support/emulated_device.h"
#include "support/recording_port.h"
#include "support/images.h"
#include "upgrade/launch.h"
#include "upgrade/link_events.h"
#include "upgrade/panel_transfer.h"

namespace varlo {
namespace {

using test::EmulatedDevice;
using test::kBlank;
using test::kReset;
using test::Line;
using test::PortEvent;
using test::RecordingPort;

// The index is the target number passed to the calls below: 0 is the control panel, 1 the master,
// 2 the roll unit and 3 the yaw unit. A name goes straight in front of the message with no space
// between, which gives texts such as "MasterStatus query failed".
const TargetNames kNames = {"Panel", "Master", "Roll", "Yaw"};

// Mode 1 is command mode, which the panel is brought into before another unit is asked anything; 0
// is normal mode.
EmulatorOptions WithPanelMode(std::uint8_t mode) {
  EmulatorOptions options;
  options.panelMode = mode;
  return options;
}

// --- Command-mode entry ----------------------------------------------------

TEST(EmulatedCommandMode, PanelAlreadyInCommandModeIsNotSwitched) {
  VirtualClock clock;
  EmulatedDevice rig(clock, WithPanelMode(1));
  SwitchToCommandMode(rig.device, rig.port);
  EXPECT_EQ(rig.port.Events(), (std::vector<PortEvent>{kBlank, Line(kLineCommandModeEntered)}));
  const auto record = rig.emulator.Snapshot();
  EXPECT_EQ(record.Requests("ORDER_SETMODE_UPDATE"), 0U);
  // The one query finds mode 1, and that answer is enough to report success.
  EXPECT_EQ(record.Requests("ORDER_MODE_REQ_BOARD"), 1U);
}

// Two mode queries frame the one switch request: the first finds mode 0, the second confirms that
// the switch took effect. Success rests on that second answer, not on having sent the request.
TEST(EmulatedCommandMode, PanelInNormalModeIsSwitched) {
  VirtualClock clock;
  EmulatedDevice rig(clock, WithPanelMode(0));
  SwitchToCommandMode(rig.device, rig.port);
  EXPECT_EQ(rig.port.Events(), (std::vector<PortEvent>{kBlank, Line(kLineCommandModeEntered)}));
  const auto record = rig.emulator.Snapshot();
  EXPECT_EQ(record.Requests("ORDER_SETMODE_UPDATE"), 1U);
  EXPECT_EQ(record.Requests("ORDER_MODE_REQ_BOARD"), 2U);
  EXPECT_EQ(record.panelMode, 1);
}

// The earlier line shows that the window is blanked even when the switch then fails: Lines() holds
// only the failure text, so what stood before the blank no longer counts.
TEST(EmulatedCommandMode, SilentPanelLeavesTheBlankAndTheRedLine) {
  VirtualClock clock;
  EmulatorOptions options;
  options.faults.silentUnits = {kPanelAddress};
  EmulatedDevice rig(clock, options);
  rig.port.Line("earlier\r\n", LogColor::Black);
  const std::int64_t start = clock.NowMs();
  SwitchToCommandMode(rig.device, rig.port);
  EXPECT_EQ(rig.port.Lines(), std::vector<std::string>{"控制面板无法进入指令模式\r\n"});
  EXPECT_EQ(rig.port.Events().back(), Line("控制面板无法进入指令模式\r\n", LogColor::Red));
  // One empty read of the drain, then ten tries of 150 ms.
  EXPECT_EQ(clock.NowMs() - start, 50 + 1500);
}

// The panel takes the switch but then reports mode 2. The confirmation asks for exactly 1, not
// just for something other than the old 0, so this fails, and the switch request is not sent a
// second time.
TEST(EmulatedCommandMode, OnlyModeOneCountsAfterTheSwitch) {
  VirtualClock clock;
  EmulatorOptions options = WithPanelMode(0);
  options.quirks.panelModeAfterSwitch = 2;
  EmulatedDevice rig(clock, options);
  SwitchToCommandMode(rig.device, rig.port);
  EXPECT_EQ(rig.port.Lines(), std::vector<std::string>{"控制面板无法进入指令模式\r\n"});
  EXPECT_EQ(rig.emulator.Snapshot().Requests("ORDER_SETMODE_UPDATE"), 1U);
}

// The mode byte still reads 1, so only the length can fail this report: the extra byte makes it
// five bytes long instead of four.
TEST(EmulatedCommandMode, ModeReportOfTheWrongLengthFails) {
  VirtualClock clock;
  EmulatorOptions options = WithPanelMode(1);
  options.quirks.modeReportExtraBytes = 1;  // E6 E3 03 01 00
  EmulatedDevice rig(clock, options);
  // Claimed before the call, so that a failing EnterCommandMode has a claim it could wrongly give
  // up, and so that the button's action below finds the device taken.
  rig.device.Claim().Take();
  EXPECT_FALSE(EnterCommandMode(rig.device.Channel()));
  EXPECT_TRUE(rig.device.Claim().RunOn());  // the procedure alone leaves the claim to its callers
  SwitchToCommandMode(rig.device, rig.port);
  EXPECT_TRUE(rig.port.Lines().empty());  // claimed: button 1005 does nothing
}

TEST(EmulatedCommandMode, CorruptedModeReportsAreNoAnswer) {
  VirtualClock clock;
  EmulatorOptions options;
  // At 1.0 the outcome does not hang on chance. A report with a bad checksum has to count the same
  // as silence, whatever mode it carries.
  options.faults.corruptSum = 1.0;
  EmulatedDevice rig(clock, options);
  EXPECT_FALSE(EnterCommandMode(rig.device.Channel()));
}

// --- Status query and restart ----------------------------------------------

TEST(EmulatedStatusRestart, UnitGoesToItsBootLoaderAndBack) {
  VirtualClock clock;
  EmulatedDevice rig(clock, WithPanelMode(0));
  // The panel starts in normal mode, so this call switches it before it asks the master. The state
  // shown is the one found, not the one the restart leads to: APP is printed and the master ends
  // in its boot loader.
  QueryStatusAndRestart(rig.device, rig.port, 1, kNames);
  EXPECT_EQ(rig.port.Lines(), (std::vector<std::string>{std::string(kLineCommandModeEntered),
                                                        "MasterThe current status is APP, sending a restart request\r\n"}));
  EXPECT_EQ(rig.StateOf(kMasterAddress), RunState::Bootloader);

  // The same call works in both directions: found in its boot loader, the unit goes back to its
  // application.
  QueryStatusAndRestart(rig.device, rig.port, 1, kNames);
  EXPECT_EQ(rig.port.Lines().back(), "MasterThe current status is BOOT, sending a restart request\r\n");
  EXPECT_EQ(rig.StateOf(kMasterAddress), RunState::Application);
}

// Target 0 is the panel, which answers for itself in normal mode too. The blank belongs to the
// command-mode step, so skipping that step leaves out both the mode query and the blank.
TEST(EmulatedStatusRestart, ThePanelItselfIsAskedWithoutCommandModeOrBlank) {
  VirtualClock clock;
  EmulatedDevice rig(clock, WithPanelMode(0));
  QueryStatusAndRestart(rig.device, rig.port, 0, kNames);
  EXPECT_EQ(rig.port.Events(),
            std::vector<PortEvent>{Line("PanelThe current status is APP, sending a restart request\r\n")});
  EXPECT_EQ(rig.StateOf(kPanelAddress), RunState::Bootloader);
  EXPECT_EQ(rig.emulator.Snapshot().Requests("ORDER_MODE_REQ_BOARD"), 0U);
}

// Only the yaw unit is silent. The panel still answers, so the command-mode step passes and the
// failure line comes from the status query itself. With no state known, the unit is left running
// its application.
TEST(EmulatedStatusRestart, SilentUnitIsAFailedQuery) {
  VirtualClock clock;
  EmulatorOptions options = WithPanelMode(1);
  options.faults.silentUnits = {kYawAddress};
  EmulatedDevice rig(clock, options);
  QueryStatusAndRestart(rig.device, rig.port, 3, kNames);
  EXPECT_EQ(rig.port.Lines().back(), "YawStatus query failed\r\n");
  EXPECT_EQ(rig.StateOf(kYawAddress), RunState::Application);
}

// --- Reply probe -----------------------------------------------------------

TEST(EmulatedReplyProbe, ShowsTheRunStateAnswerInHex) {
  VirtualClock clock;
  EmulatorOptions options = WithPanelMode(1);
  options.roll.runState = RunState::Bootloader;
  EmulatedDevice rig(clock, options);
  ProbeReply(rig.device, rig.port, 1, kNames);
  ProbeReply(rig.device, rig.port, 2, kNames);
  // The last byte of each answer is the run state: 00 for the master in its application, 01 for
  // the roll unit in its boot loader. The second probe resets the progress, blanks the window and
  // goes through the command-mode step again, although the first has just done so.
  EXPECT_EQ(rig.port.Events(),
            (std::vector<PortEvent>{kReset, kBlank, Line(kLineCommandModeEntered), Line("MasterE6 E4 AA 03 00 \r\n"),
                                    kReset, kBlank, Line(kLineCommandModeEntered), Line("RollE6 E1 AA 03 01 \r\n")}));
  EXPECT_EQ(rig.StateOf(kMasterAddress), RunState::Application);  // the probe restarts nothing
}

// The plain run-state answer has 5 bytes, so 48 more make 53. Each is shown as two digits and a
// space, 53 * 3 = 159 characters, and the line end adds 2. The first 21 characters are the name
// (6) and the five plain bytes (15).
TEST(EmulatedReplyProbe, FiftyThreeBytePayloadIsShownWhole) {
  VirtualClock clock;
  EmulatorOptions options = WithPanelMode(1);
  options.quirks.runStateExtraBytes = 48;
  EmulatedDevice rig(clock, options);
  ProbeReply(rig.device, rig.port, 1, kNames);
  const auto lines = rig.port.Lines();
  ASSERT_EQ(lines.size(), 2U);
  const std::string& line = lines.back();
  ASSERT_EQ(line.size(), std::string("Master").size() + 159 + 2);
  EXPECT_EQ(line.substr(0, 21), "MasterE6 E4 AA 03 00 ");
  EXPECT_EQ(line.substr(line.size() - 5), "CF \r\n");
}

// The probe above shows a longer answer whole, but the status query takes only one of the exact
// length. One byte too many leaves the state unknown, so no restart request may follow.
TEST(EmulatedStatusRestart, RunStateReplyOfTheWrongLengthIsAFailedQuery) {
  VirtualClock clock;
  EmulatorOptions options = WithPanelMode(1);
  options.quirks.runStateExtraBytes = 1;
  EmulatedDevice rig(clock, options);
  QueryStatusAndRestart(rig.device, rig.port, 1, kNames);
  EXPECT_EQ(rig.port.Lines().back(), "MasterStatus query failed\r\n");
  EXPECT_EQ(rig.emulator.Snapshot().Requests("ORDER_BOOTLOADER"), 0U);
}

// The panel is probed directly, so the progress reset is followed by neither a blank nor a
// command-mode line.
TEST(EmulatedReplyProbe, SilentUnitGivesNoDataReply) {
  VirtualClock clock;
  EmulatorOptions options;
  options.faults.silentUnits = {kPanelAddress};
  EmulatedDevice rig(clock, options);
  ProbeReply(rig.device, rig.port, 0, kNames);
  EXPECT_EQ(rig.port.Events(), (std::vector<PortEvent>{kReset, Line("PanelNo data reply\r\n")}));
}

// --- The control panel's transfer ------------------------------------------

EmulatorOptions PanelInBootLoader() {
  // The transfer tests start the workers themselves and skip the launch, which would otherwise
  // bring the panel into its boot loader. So the panel has to start there.
  EmulatorOptions options;
  options.panel.runState = RunState::Bootloader;
  return options;
}

// Both workers run on the real clock: their acknowledgement hand-over needs
// the listener to be scheduled while the transfer polls, which a virtual
// clock, jumping ahead at every poll, cannot promise.
TEST(EmulatedPanelTransfer, ThreePagesEndInThePanelsFlash) {
  EmulatedDevice rig(RealClock(), PanelInBootLoader());
  const FirmwareImage image = test::PatternImage(3, {.shortBy = 300});
  // Both threads use this link and the rig by reference, so both joins must come before the checks
  // and before these objects go out of scope.
  PanelTransferLink link;
  std::ostringstream sums;
  std::thread transfer([&] { RunPanelTransfer(rig.device, rig.port, image, link, &sums); });
  std::thread listener([&] { RunPanelListener(rig.device.Channel(), link); });
  transfer.join();
  listener.join();

  EXPECT_EQ(rig.port.LogCodes(), std::vector<unsigned>{LOG_UPGRADE_DONE});
  const auto record = rig.emulator.Snapshot();
  // Each page of 1024 bytes goes out as one PANEL_BLOCK and 16 PANEL_RAW_DATA, so three pages give
  // 3 and 48. The replies are one for the start and one for each page, 1 + 3 = 4.
  EXPECT_EQ(record.Requests("PANEL_START"), 1U);
  EXPECT_EQ(record.Requests("PANEL_BLOCK"), 3U);
  EXPECT_EQ(record.Requests("PANEL_RAW_DATA"), 48U);
  EXPECT_EQ(record.Requests("ORDER_NORMAL"), 1U);
  EXPECT_EQ(record.repliesSent, 4U);  // the four acknowledgements
  const UnitRecord& panel = *record.Unit(kPanelAddress);
  // The comparison takes in the padding: the panel is sent whole pages, 3072 bytes, not just the
  // 2772 before the padding starts.
  EXPECT_EQ(panel.image, image.bytes);
  EXPECT_EQ(panel.upgradesCompleted, 1U);
  EXPECT_EQ(panel.runState, RunState::Application);
}

TEST(EmulatedPanelTransfer, NoAcknowledgementOfTheStartFailsWithoutSendingAPage) {
  // The virtual clock will do here even if the listener is starved: no acknowledgement is coming,
  // so a late listener cannot change the outcome.
  VirtualClock clock;
  EmulatorOptions options = PanelInBootLoader();
  // The two settings work together: replies are dropped from the start request on, so the panel
  // takes the start but the host never hears of it.
  options.faults.dropReply = 1.0;
  options.faults.dropReplyAfterRequest = "PANEL_START";
  EmulatedDevice rig(clock, options);
  PanelTransferLink link;
  std::thread transfer([&] { RunPanelTransfer(rig.device, rig.port, test::PatternImage(3), link, nullptr); });
  std::thread listener([&] { RunPanelListener(rig.device.Channel(), link); });
  transfer.join();
  listener.join();

  EXPECT_EQ(rig.port.LogCodes(), std::vector<unsigned>{LOG_UPGRADE_FAILED});
  // 101 polls of 50 ms at the least; the listener's reads move the shared
  // virtual clock too, so only the lower bound is exact.
  EXPECT_GE(clock.NowMs(), 101 * 50);
  const auto record = rig.emulator.Snapshot();
  EXPECT_EQ(record.Requests("PANEL_START"), 1U);
  EXPECT_EQ(record.Requests("PANEL_BLOCK"), 0U);
  EXPECT_EQ(record.Requests("PANEL_RAW_DATA"), 0U);
}

TEST(EmulatedPanelTransfer, UnplugDuringTheTransferEndsBothWorkers) {
  EmulatorOptions options = PanelInBootLoader();
  // By the counts of the full transfer, the start and one page take 1 + 1 + 16 = 18 requests, so
  // ten reports end inside the first page.
  options.faults.unplugAfterReports = 10;
  EmulatedDevice rig(RealClock(), options);
  PanelTransferLink link;
  std::thread transfer([&] { RunPanelTransfer(rig.device, rig.port, test::PatternImage(3), link, nullptr); });
  std::thread listener([&] { RunPanelListener(rig.device.Channel(), link); });
  // That the joins return is part of the test: a worker that went on waiting after the unplug
  // would hang it here.
  transfer.join();
  listener.join();
  EXPECT_EQ(rig.port.LogCodes(), std::vector<unsigned>{LOG_UPGRADE_FAILED});
}

// --- The upgrade launch ------------------------------------------------------

class EmulatedLaunch : public ::testing::Test {
protected:
  // The rig has to exist before the launcher, which is built from its device and port. Faults and
  // run states are handed over when the rig is built, so a test sets them in the options first.
  void Start(EmulatorOptions options) {
    rig.emplace(clock, std::move(options));
    launcher.emplace(rig->device, rig->port);
    launcher->SetPageSumOutput(nullptr);
  }
  // A test that ends early, on a failed assertion for instance, may leave a run going, and that
  // run must finish before the rig it works on is destroyed. The launcher is empty if the test
  // never reached Start.
  void TearDown() override {
    if (launcher) launcher->WaitUntilIdle();
  }

  // The order matters: members are destroyed in reverse, so the launcher goes before the rig it
  // refers to, and the rig before its clock.
  VirtualClock clock;
  std::optional<EmulatedDevice> rig;
  std::optional<UpgradeLauncher> launcher;
};

// The image is empty too, yet only the missing link is reported, so the link is checked before the
// image.
TEST_F(EmulatedLaunch, NotLinkedPostsOnlyNotConnected) {
  Start({});
  rig->device.Unlink();
  FirmwareImage none;
  launcher->Launch(1, none, kNames);
  EXPECT_EQ(rig->port.Events(), (std::vector<PortEvent>{kReset, {PortEvent::Log, LOG_NOT_CONNECTED, 0}}));
  EXPECT_EQ(rig->emulator.Snapshot().hostReports, 0U);
}

// With the link up, the empty image is the reason to refuse. The claim must be free afterwards, or
// the next launch would find the device taken.
TEST_F(EmulatedLaunch, NoImagePostsNoFirmware) {
  Start({});
  FirmwareImage none;
  launcher->Launch(1, none, kNames);
  EXPECT_EQ(rig->port.LogCodes(), std::vector<unsigned>{LOG_NO_FIRMWARE});
  EXPECT_EQ(rig->emulator.Snapshot().hostReports, 0U);
  EXPECT_FALSE(rig->device.Claim().Held());
}

// The launch restarts a unit found in its application and hands one in its
// boot loader to the sequence as it is; either way the image ends in its
// flash. The sequence confirms the boot loader itself, so the launch's own
// restart request shows as the one extra ORDER_BOOTLOADER.
TEST(EmulatedUnitLaunch, MasterIsUpgradedFromEitherState) {
  std::map<RunState, std::uint64_t> bootloaderRequests;
  for (const RunState state : {RunState::Application, RunState::Bootloader}) {
    SCOPED_TRACE(state == RunState::Application ? "in its application" : "in its boot loader");
    VirtualClock clock;
    EmulatorOptions options;
    options.master.runState = state;
    EmulatedDevice rig(clock, options);
    UpgradeLauncher launcher(rig.device, rig.port);
    const FirmwareImage image = test::PatternImage(5, {.shortBy = 200});
    launcher.Launch(1, image, kNames);
    launcher.WaitUntilIdle();
    EXPECT_EQ(rig.port.LogCodes(), std::vector<unsigned>{LOG_UPGRADE_DONE});
    const auto record = rig.emulator.Snapshot();
    const UnitRecord& master = *record.Unit(kMasterAddress);
    EXPECT_EQ(master.image, image.bytes);
    EXPECT_EQ(master.upgradesCompleted, 1U);
    EXPECT_EQ(master.runState, RunState::Application);
    EXPECT_FALSE(rig.device.Claim().Held());
    // Each phase once, in the run's order; a run that ended well is back
    // where the next one starts.
    using enum UpgradePhase;
    EXPECT_EQ(rig.port.Phases(),
              (std::vector<UpgradePhase>{CommandMode, Versions, BootLoader, Erase, Write, FlashCheck, Restart,
                                         CommandMode}));
    // The last field tells whether the device was lost during the run. A unit's image is confirmed
    // by the checksum of its flash, where a panel run has only the acknowledgements to go by.
    EXPECT_EQ(rig.port.Results(), (std::vector<RunResult>{{RunEnd::Done, Verified::FlashCrc, false}}));
    bootloaderRequests[state] = record.Requests("ORDER_BOOTLOADER");
  }
  EXPECT_EQ(bootloaderRequests[RunState::Application], bootloaderRequests[RunState::Bootloader] + 1);
}

// The panel answers and enters command mode; it is the roll unit's silence that stops the launch.
// This is settled before Launch returns, so the checks need no WaitUntilIdle.
TEST_F(EmulatedLaunch, UnitThatDoesNotAnswerIsNotInBoot) {
  EmulatorOptions options;
  options.faults.silentUnits = {kRollAddress};
  Start(options);
  launcher->Launch(2, test::PatternImage(2), kNames);
  EXPECT_EQ(rig->port.Lines(), (std::vector<std::string>{std::string(kLineCommandModeEntered), "RollNot in BOOT state\r\n"}));
  EXPECT_FALSE(rig->device.Claim().Held());
  EXPECT_FALSE(launcher->IsRunning());
}

// The first run-state query finds the application, so the restart is sent. From then on replies
// are dropped, the second query gets nothing, and the launch gives up without asking again.
// LastRun stays null because no run was started.
TEST_F(EmulatedLaunch, PanelSilentAfterItsRestartIsNotInBoot) {
  EmulatorOptions options;
  options.faults.dropReply = 1.0;
  options.faults.dropReplyAfterRequest = "ORDER_BOOTLOADER";
  Start(options);
  launcher->Launch(0, test::PatternImage(2), kNames);
  const auto record = rig->emulator.Snapshot();
  EXPECT_EQ(record.Requests("ORDER_RUN_STATE_REQ"), 2U);
  EXPECT_EQ(record.Requests("ORDER_BOOTLOADER"), 1U);
  EXPECT_EQ(rig->port.Lines(), std::vector<std::string>{"Panel不在BOOT状态\r\n"});
  EXPECT_FALSE(rig->device.Claim().Held());
  EXPECT_EQ(launcher->LastRun(), nullptr);
}

// Each image is one page over the limit of its path, 704 pages for the master and 255 for the
// panel. LoadFirmware takes files of up to 1048576 bytes, 1024 pages, so a file can load and still
// be refused here.
TEST_F(EmulatedLaunch, OversizedImagesLeaveEveryFlashUntouched) {
  Start({});
  launcher->Launch(1, test::PatternImage(705), kNames);
  launcher->Launch(0, test::PatternImage(256), kNames);
  EXPECT_EQ(rig->port.Lines(),
            (std::vector<std::string>{"The firmware file is too large to verify: at most 704 pages\r\n",
                                      "The firmware file is too large for the control panel: at most 255 pages\r\n"}));
  const auto record = rig->emulator.Snapshot();
  EXPECT_EQ(record.hostReports, 0U);
  for (const std::uint8_t unit : UpgradeTargets) {
    // An erase would leave 0xFF as well, so it is the report count of zero above that rules one
    // out.
    const auto flash = rig->emulator.Flash(unit);
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](auto b) { return b == 0xFF; })) << int(unit);
  }
  EXPECT_FALSE(rig->device.Claim().Held());
}

// The panel path through the launch runs its workers on the real clock.
TEST(EmulatedPanelLaunch, PanelInItsApplicationIsRestartedAndTakesTheImage) {
  EmulatedDevice rig(RealClock(), {});
  UpgradeLauncher launcher(rig.device, rig.port);
  std::ostringstream sums;
  launcher.SetPageSumOutput(&sums);
  const FirmwareImage image = test::PatternImage(3, {.shortBy = 1});
  launcher.Launch(0, image, kNames);
  // Launch returns while the transfer is still going on in its workers, so the checks below have
  // to wait for it.
  EXPECT_TRUE(launcher.IsRunning());
  launcher.WaitUntilIdle();
  EXPECT_EQ(rig.port.LogCodes(), std::vector<unsigned>{LOG_UPGRADE_DONE});
  const auto record = rig.emulator.Snapshot();
  EXPECT_EQ(record.Requests("ORDER_BOOTLOADER"), 1U);
  // One query before the restart and one after it, to see that the panel has reached its boot
  // loader.
  EXPECT_EQ(record.Requests("ORDER_RUN_STATE_REQ"), 2U);
  EXPECT_EQ(record.Unit(kPanelAddress)->image, image.bytes);
  EXPECT_EQ(record.Unit(kPanelAddress)->upgradesCompleted, 1U);
  EXPECT_EQ(rig.port.Lines(), std::vector<std::string>{});  // the log is not cleared nor written directly
  // A panel run tells a single phase where a unit's run goes through seven, and its result claims
  // only that the pages were acknowledged.
  EXPECT_EQ(rig.port.Phases(), std::vector<UpgradePhase>{UpgradePhase::Write});
  EXPECT_EQ(rig.port.Results(), (std::vector<RunResult>{{RunEnd::Done, Verified::AcknowledgedOnly, false}}));
}

// A run whose device goes says so in its result, and promises nothing.
TEST(EmulatedUnitLaunch, UnplugMidRunEndsInALostDeviceResult) {
  VirtualClock clock;
  EmulatorOptions options;
  options.faults.unplugAfterReports = 100;  // inside the sequence, past the launch
  EmulatedDevice rig(clock, options);
  // The path is recorded because the removal notice below names the device by it.
  rig.device.RecordLink({kEmulatorDevicePath, ""}, "");
  // Set before the launch, so that the unplug is handled while the run is still going. The
  // expected codes keep that order: the removal is logged first, the failed run after it.
  rig.backend.SetRemovalHandler([&](const std::string& path) { HandleRemovalNotice(rig.device, rig.port, path); });
  UpgradeLauncher launcher(rig.device, rig.port);
  launcher.SetPageSumOutput(nullptr);
  ASSERT_EQ(launcher.Launch(1, test::PatternImage(5), kNames).result, LaunchResult::Started);
  launcher.WaitUntilIdle();
  EXPECT_EQ(rig.port.LogCodes(), (std::vector<unsigned>{LOG_DEVICE_REMOVED, LOG_UPGRADE_FAILED}));
  EXPECT_EQ(rig.port.Results(), (std::vector<RunResult>{{RunEnd::Failed, Verified::None, true}}));
}

// Refused launches start no run: no phase, no result.
TEST_F(EmulatedLaunch, RefusedLaunchesTellNoPhaseAndNoResult) {
  // The two refusals come at different points: the roll unit's after the panel has been talked to,
  // the oversized image's before a report is sent. Neither counts as a started run.
  EmulatorOptions options;
  options.faults.silentUnits = {kRollAddress};
  Start(options);
  launcher->Launch(2, test::PatternImage(2), kNames);
  launcher->Launch(1, test::PatternImage(705), kNames);
  EXPECT_TRUE(rig->port.Phases().empty());
  EXPECT_TRUE(rig->port.Results().empty());
}

}  // namespace
}  // namespace varlo
