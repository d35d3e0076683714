// Conversations recorded at the HID seam and replayed to the host, on the
// virtual clock: a clean upgrade and a faulty one replay to the same end, a
// changed reply and a cut-off file end the replay where they should, and a
// relaxed replay lets through only what a host may vary.
#include <gtest/gtest.h>

#include <thread>

#include "emulator/device_emulator.h"
#include "emulator/emulated_hid_backend.h"
#include "emulator/recording_served_device.h"
#include "emulator/replay_device.h"
#include "link/linked_device.h"
#include "protocol/framing.h"
#include "protocol/recording/recording_backend.h"
#include "protocol/recording/recording_format.h"
#include "protocol/recording/report_names.h"
#include "support/images.h"
#include "support/recording_port.h"
#include "upgrade/panel_transfer.h"
#include "support/temp_file.h"
#include "upgrade/prepare.h"
#include "upgrade/sequence.h"

namespace varlo {
namespace {

using recording::EventKind;
using recording::Recording;

const recording::RunHeader kHeader{"varlo-iap 0.1.0", {"varlo-iap", "upgrade", "-t", "master", "fw.bin"}};

// What a recorded run and its replay are compared by: the verdict and the log codes the host
// produced on the way.
struct RunResult {
  bool ok = false;
  std::vector<unsigned> logCodes;
};

// One upgrade of the master through `backend`, as the worker runs it.
RunResult UpgradeThrough(HidBackend& backend, Clock& clock, const FirmwareImage& image) {
  // The host side is built anew for each run, so a replayed upgrade starts with no state left from
  // the recorded one.
  LinkedDevice device(backend, clock);
  test::RecordingPort port;
  EXPECT_TRUE(device.Channel().Open(kEmulatorDevicePath));
  device.RecordLink({}, "");
  PreparedUpgrade prepared = PrepareUpgrade(kMasterAddress, image, port);
  UpgradeStep step;
  RunResult result;
  result.ok = RunUpgradeSequence(device, port, image, prepared, step);
  result.logCodes = port.LogCodes();
  return result;
}

// Records an upgrade against the emulator into `file`.
RunResult RecordUpgrade(const std::string& file, const FirmwareImage& image, EmulatorOptions options = {}) {
  // The clock, emulator and recording backend all live only for this call, so the recording is
  // finished by the time a caller reads `file`. The backend is declared after the emulator it
  // refers to and is therefore destroyed before it.
  VirtualClock clock;
  DeviceEmulator emulator(clock, options);
  auto backend = recording::MakeRecordingBackend(std::make_unique<EmulatedHidBackend>(emulator), file, kHeader,
                                                 clock, {});
  backend->Enumerate();  // as the link does before it opens
  return UpgradeThrough(*backend, clock, image);
}

// A text that does not parse fails the test with the reader's error, yet returns an empty
// Recording so that the caller can run on without touching an empty optional.
Recording Read(const std::string& text) {
  auto read = recording::ReadRecordingText(text);
  EXPECT_TRUE(read.recording) << read.error;
  return read.recording ? std::move(*read.recording) : Recording{};
}

// The host's view of a replay beside the replay device's own account of it; a test needs both,
// since a host can fail while the recording was followed to its end.
struct Replayed {
  RunResult run;
  ReplayReport report;
};

// Takes the recording by value because the replay device consumes it, which leaves the caller's
// copy for comparing counts afterwards. The report is read only after the upgrade has returned,
// when the host has no more to send.
Replayed ReplayUpgrade(Recording recording, const FirmwareImage& image, bool relaxed = false) {
  VirtualClock clock;
  ReplayDevice replay(clock, std::move(recording), {relaxed, {}});
  EmulatedHidBackend backend(replay);
  Replayed replayed;
  replayed.run = UpgradeThrough(backend, clock, image);
  replayed.report = replay.Report();
  return replayed;
}

TEST(Replay, RecordedMasterUpgradeReplaysToTheSameEnd) {
  test::TempFile file;
  const auto image = test::PatternImage(3);
  const RunResult recorded = RecordUpgrade(file.path(), image);
  ASSERT_TRUE(recorded.ok);
  const Recording recording = Read(file.Text());
  EXPECT_EQ(recording.Header("device"), "0483:572B:0200");
  EXPECT_EQ(recording.Header("path"), kEmulatorDevicePath);
  // Three pages of chunks alone make 3 * kChunksPerPage host reports; the commands around them
  // must push the count above that.
  EXPECT_GT(recording.hostReports, 3u * kChunksPerPage);

  const Replayed replayed = ReplayUpgrade(recording, image);
  EXPECT_TRUE(replayed.run.ok);
  EXPECT_EQ(replayed.run.logCodes, recorded.logCodes);
  EXPECT_EQ(replayed.report.outcome, ReplayReport::Outcome::Complete) << ReplayReportText(replayed.report);
  // Complete alone tells how the replay ended; the equal counts show that each recorded host
  // report was matched by one the host really sent.
  EXPECT_EQ(replayed.report.hostReportsMatched, recording.hostReports);
}

TEST(Replay, FaultyRunReplaysToTheSameOutcome) {
  test::TempFile file;
  const auto image = test::PatternImage(4);
  EmulatorOptions options;
  // The fixed seed makes the dropped chunks repeatable. Whether the upgrade survives these faults
  // is not asserted, only that the replay comes out the same way.
  options.faults = {.seed = 11, .dropChunk = 0.05, .refuseErase = 1};
  const RunResult recorded = RecordUpgrade(file.path(), image, options);
  // No fault options are passed here: dropped chunks and the refused erase reach the host solely
  // through the replies that were, or were not, recorded.
  const Replayed replayed = ReplayUpgrade(Read(file.Text()), image);
  EXPECT_EQ(replayed.run.ok, recorded.ok);
  EXPECT_EQ(replayed.run.logCodes, recorded.logCodes);
  EXPECT_EQ(replayed.report.outcome, ReplayReport::Outcome::Complete) << ReplayReportText(replayed.report);
}

TEST(Replay, ChangedDeviceReplyEndsTheReplayThereSideBySide) {
  test::TempFile file;
  const auto image = test::PatternImage(2);
  ASSERT_TRUE(RecordUpgrade(file.path(), image).ok);
  Recording recording = Read(file.Text());
  // Spoil the sum of the erase's answer: the host does not take it and asks
  // again where the recording goes on with the first page.
  bool eraseSeen = false, changed = false;
  // Finds the first device event after the erase command and stops there, so exactly one reply is
  // altered and everything before it still replays as recorded.
  for (auto& event : recording.events) {
    if (event.kind == EventKind::Host && recording::DescribeHostReport(event.bytes) == "command ORDER_ERASE to master")
      eraseSeen = true;
    if (eraseSeen && event.kind == EventKind::Device) {
      // Flipping one bit with XOR changes the byte whatever its value, for example 0x42 to 0x43,
      // so the stored sum can no longer fit the untouched body.
      event.bytes[kSumOffset + 3] ^= 0x01;
      changed = true;
      break;
    }
  }
  // Without an altered reply the replay would simply match, and the checks below would fail for a
  // reason that has nothing to do with mismatches.
  ASSERT_TRUE(changed);
  const Replayed replayed = ReplayUpgrade(recording, image);
  EXPECT_FALSE(replayed.run.ok);
  const ReplayReport& report = replayed.report;
  ASSERT_EQ(report.outcome, ReplayReport::Outcome::Mismatch);
  // Both sides are kept as whole output reports, which lets the text name each command and point
  // to the first differing byte.
  EXPECT_EQ(report.expected.size(), kOutputReportSize);
  EXPECT_EQ(report.received.size(), kOutputReportSize);
  EXPECT_NE(report.expected, report.received);
  EXPECT_FALSE(report.before.empty());
  const std::string text = ReplayReportText(report);
  // The erase command itself was matched, so it has to turn up in the history before the mismatch
  // rather than as the expected or received report.
  for (const char* part : {"differs from the recording", "expected: command ORDER_", "received: command ORDER_",
                           "first difference at byte", "before it:", "command ORDER_ERASE to master"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

TEST(Replay, CutOffRecordingPlaysToItsEndThenGoesSilent) {
  test::TempFile file;
  const auto image = test::PatternImage(3);
  ASSERT_TRUE(RecordUpgrade(file.path(), image).ok);
  const std::string text = file.Text();
  // Cut mid-line, as a crash leaves it.
  const Recording recording = Read(text.substr(0, text.size() / 2 + 7));
  // Confirms that the length chosen above really left a partial line which the reader noticed; the
  // "cut off" wording checked at the end depends on it.
  ASSERT_TRUE(recording.cutOff);
  const Replayed replayed = ReplayUpgrade(recording, image);
  EXPECT_FALSE(replayed.run.ok);
  EXPECT_EQ(replayed.report.outcome, ReplayReport::Outcome::RecordingEnded) << ReplayReportText(replayed.report);
  // Whatever host reports survived the cut are all matched first. Those the host sends into the
  // silence afterwards are counted apart and do not turn the outcome into a mismatch.
  EXPECT_EQ(replayed.report.hostReportsMatched, recording.hostReports);
  EXPECT_GT(replayed.report.hostReportsAfterEnd, 0u);
  const std::string said = ReplayReportText(replayed.report);
  EXPECT_NE(said.find("the recording ended"), std::string::npos) << said;
  EXPECT_NE(said.find("cut off"), std::string::npos) << said;
}

TEST(Replay, EmulatorsOwnRecordReplaysExactly) {
  test::TempFile file;
  const auto image = test::PatternImage(2);
  RunResult served;
  {
    // The inner block ends the recorder and the writer before the file is read below; only
    // `served` outlives it.
    VirtualClock clock;
    EmulatorOptions options;
    options.faults = {.seed = 3, .dropChunk = 0.03};
    DeviceEmulator emulator(clock, options);
    // The writer is shared between this test, which adds a header line, and the recorder, which
    // needs it for as long as it serves.
    auto writer = std::make_shared<recording::RecordingWriter>(
        file.path(), recording::RunHeader{"varlo-iap-emulator 0.1.0", {"varlo-iap-emulator"}}, clock, nullptr);
    writer->Header(recording::kKeyDevice, "0483:572B:0200");
    // Here the recorder wraps the device underneath the backend, whereas RecordUpgrade wraps the
    // backend above it. Both must yield a file that the same replay accepts.
    RecordingServedDevice recorder(emulator, writer);
    EmulatedHidBackend backend(recorder);
    served = UpgradeThrough(backend, clock, image);
  }
  ASSERT_TRUE(served.ok);
  // The options are not repeated for the replay; the chunks dropped under seed 3 are already
  // reflected in the recorded replies.
  const Replayed replayed = ReplayUpgrade(Read(file.Text()), image);
  EXPECT_TRUE(replayed.run.ok);
  EXPECT_EQ(replayed.run.logCodes, served.logCodes);
  EXPECT_EQ(replayed.report.outcome, ReplayReport::Outcome::Complete) << ReplayReportText(replayed.report);
}

TEST(Replay, UnwritableRecordingChangesNothing) {
  VirtualClock clock;
  DeviceEmulator emulator(clock);
  // Counted through the callback: a whole upgrade passes many reports through the backend, yet the
  // failure to write may be told only once.
  int warnings = 0;
  auto backend = recording::MakeRecordingBackend(std::make_unique<EmulatedHidBackend>(emulator),
                                                 "/nonexistent-folder/x/rec.txt", kHeader, clock,
                                                 [&warnings](const std::string&) { ++warnings; });
  EXPECT_TRUE(UpgradeThrough(*backend, clock, test::PatternImage(1)).ok);
  EXPECT_EQ(warnings, 1);
}

// Recording sits between the link and the device and must change nothing
// the link relies on: a claim another channel holds still turns a second
// opener away, the device's own ids still reach the channel, and the
// device's stable location is written down for whoever reads the file.
TEST(Replay, RecordingKeepsTheClaimTheIdsAndTheLocation) {
  test::TempFile file;
  VirtualClock clock;
  DeviceEmulator emulator(clock);
  auto backend = recording::MakeRecordingBackend(std::make_unique<EmulatedHidBackend>(emulator), file.path(),
                                                 kHeader, clock, {});
  const std::vector<HidInterfaceInfo> listed = backend->Enumerate();
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_FALSE(listed[0].location.empty());

  // `first` stays open to the end of the test, so the claim is still held when the query and the
  // second open ask about it.
  HidHandles first;
  ASSERT_TRUE(backend->Open(kEmulatorDevicePath, first));
  EXPECT_TRUE(first.ids.has_value());
  EXPECT_TRUE(backend->QueryClaim(kEmulatorDevicePath).claimed);
  HidHandles second;
  EXPECT_EQ(backend->Open(kEmulatorDevicePath, second).status, HidOpenStatus::InUse);

  // Read while the backend is still alive, so the location must already have reached the file and
  // not wait for the backend's destruction.
  const Recording recording = Read(file.Text());
  EXPECT_EQ(recording.Header("location"), listed[0].location);
}

// The panel's transfer writes on one thread while its listener reads on
// another: both record into one file at once, and the replay serves both.
// Real clock, so that ThreadSanitizer sees real interleavings.
RunResult PanelTransferThrough(HidBackend& backend, const FirmwareImage& image) {
  LinkedDevice device(backend, RealClock());
  test::RecordingPort port;
  EXPECT_TRUE(device.Channel().Open(kEmulatorDevicePath));
  device.RecordLink({}, "");
  // The one object both threads share besides the device, so it has to outlive the two joins
  // below.
  PanelTransferLink link;
  RunResult result;
  // `result.ok` is written on the transfer thread and read only after its join, which is why a
  // plain bool is enough. The log codes are likewise collected once both threads have ended.
  std::thread transfer([&] { result.ok = RunPanelTransfer(device, port, image, link, nullptr); });
  std::thread listener([&] { RunPanelListener(device.Channel(), link); });
  transfer.join();
  listener.join();
  result.logCodes = port.LogCodes();
  return result;
}

TEST(Replay, PanelTransferOnTwoThreadsRecordsAndReplays) {
  test::TempFile file;
  const auto image = test::PatternImage(2);
  RunResult recorded;
  {
    EmulatorOptions options;
    options.panel.runState = RunState::Bootloader;
    // Erasing costs real time on this clock, so a short erase keeps the test quick.
    options.timing.eraseTime = Millis{20};
    DeviceEmulator emulator(RealClock(), options);
    auto backend = recording::MakeRecordingBackend(std::make_unique<EmulatedHidBackend>(emulator), file.path(),
                                                   kHeader, RealClock(), {});
    recorded = PanelTransferThrough(*backend, image);
  }
  ASSERT_TRUE(recorded.ok);
  // Built without options, so neither thread's reports get the leeway that a relaxed replay would
  // give.
  ReplayDevice replay(RealClock(), Read(file.Text()));
  EmulatedHidBackend backend(replay);
  const RunResult replayed = PanelTransferThrough(backend, image);
  EXPECT_TRUE(replayed.ok);
  EXPECT_EQ(replayed.logCodes, recorded.logCodes);
  EXPECT_EQ(replay.Report().outcome, ReplayReport::Outcome::Complete) << ReplayReportText(replay.Report());
}

// --- What a relaxed replay lets through ----------------------------------

OutputReport Command(std::uint8_t code) {
  // Nothing but the code varies between these commands, so the same code gives the same bytes.
  // Script and Drive rely on that to make a sent command match a recorded one.
  OutputReport report{};
  EncodeCommandFrame(MakePacket({kPanelAddress, kHostAddress, code}), report);
  return report;
}

// The addresses are swapped against Command, as the panel is now the sender and the host the
// receiver.
InputData Answer(std::uint8_t code) {
  InputData data{};
  EncodeFrame(FRAME_REPLY, MakePacket({kHostAddress, kPanelAddress, code}), data);
  return data;
}

// A recording of host reports, each answered once 5 ms later.
Recording Script(const std::vector<std::uint8_t>& codes) {
  // Builds the file's text form instead of filling a Recording directly, so the lines go through
  // the real reader. Codes {1, 2} give a host line at 0, its answer at 5, the next host line at 10
  // and its answer at 15.
  std::string text = "# varlo-iap recording\n# format=1\n# device=0483:572B:0200\n";
  std::int64_t ms = 0;
  for (std::uint8_t code : codes) {
    text += std::to_string(ms) + " H " + recording::ToHex(Command(code)) + "\n";
    text += std::to_string(ms + 5) + " D " + recording::ToHex(Answer(code)) + "\n";
    ms += 10;
  }
  return Read(text);
}

// `letThrough` counts extra repeats the host sent, `skipped` counts recorded repeats the host left
// out. Both are expectations for the relaxed run; the strict run is judged by `strictMatches`
// alone.
struct RelaxCase {
  const char* name;
  std::vector<std::uint8_t> recorded;
  std::vector<std::uint8_t> sent;
  bool strictMatches;
  std::size_t letThrough;
  std::size_t skipped;
  bool relaxedMatches;
};

class RelaxedReplay : public ::testing::TestWithParam<RelaxCase> {};

// Plays the host by hand: each code is sent and then given up to 50 virtual ms for its answer,
// ample for one recorded 5 ms later. The wait's outcome is ignored, since a repeat need not be
// answered and the verdict comes from the report. Once the replay asks for an unplug, the
// remaining codes are not sent.
ReplayReport Drive(const RelaxCase& c, bool relaxed) {
  VirtualClock clock;
  ReplayDevice replay(clock, Script(c.recorded), {relaxed, {}});
  for (std::uint8_t code : c.sent) {
    const OutputReport report = Command(code);
    if (replay.HandleHostReport(report).unplug) break;
    InputData reply{};
    replay.WaitForReply(clock.NowMs() + 50, {}, reply);
  }
  return replay.Report();
}

// Runs each case twice on fresh devices, strict first, so that a relaxed success is seen against
// what the strict comparison makes of the same codes.
TEST_P(RelaxedReplay, LetsThroughOnlyRepeats) {
  const RelaxCase& c = GetParam();
  const ReplayReport strict = Drive(c, false);
  EXPECT_EQ(strict.outcome == ReplayReport::Outcome::Complete, c.strictMatches) << ReplayReportText(strict);
  const ReplayReport relaxed = Drive(c, true);
  EXPECT_EQ(relaxed.outcome == ReplayReport::Outcome::Complete, c.relaxedMatches) << ReplayReportText(relaxed);
  EXPECT_EQ(relaxed.repeatsLetThrough, c.letThrough);
  EXPECT_EQ(relaxed.recordedRepeatsSkipped, c.skipped);
  // Leeway that was used must be admitted in the text, so a relaxed pass cannot be mistaken for an
  // exact one.
  if (c.letThrough + c.skipped > 0) {
    EXPECT_NE(ReplayReportText(relaxed).find("relaxed: "), std::string::npos);
  }
}

// In HostRepeatsAPoll the second 2 arrives where 3 is due, but equals the command just matched, so
// one repeat is let through. In RecordingHasARepeat the host's 3 meets two more recorded 2s, and
// both are skipped. In SkipsOnlyRepeats a recorded 4 stands before the 3; it repeats nothing, so
// even the relaxed replay must not step over it.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelaxedReplay,
    ::testing::Values(RelaxCase{"Same", {1, 2, 3}, {1, 2, 3}, true, 0, 0, true},
                      RelaxCase{"HostRepeatsAPoll", {1, 2, 3}, {1, 2, 2, 3}, false, 1, 0, true},
                      RelaxCase{"RecordingHasARepeat", {1, 2, 2, 2, 3}, {1, 2, 3}, false, 0, 2, true},
                      RelaxCase{"AnotherRequest", {1, 2, 3}, {1, 4, 3}, false, 0, 0, false},
                      RelaxCase{"SkipsOnlyRepeats", {1, 2, 4, 3}, {1, 2, 3}, false, 0, 0, false}),
    [](const ::testing::TestParamInfo<RelaxCase>& p) { return std::string(p.param.name); });

TEST(Replay, PastTheEndTheDeviceIsSilentAndSaysSo) {
  VirtualClock clock;
  std::vector<std::string> notices;
  ReplayDevice replay(clock, Script({1}), {false, [&notices](const std::string& line) { notices.push_back(line); }});
  EXPECT_FALSE(replay.HandleHostReport(Command(1)).unplug);
  InputData reply{};
  EXPECT_EQ(replay.WaitForReply(clock.NowMs() + 50, {}, reply), ServedDevice::WaitOutcome::Reply);
  // The outcome is already Complete here because the single recorded exchange is used up; it
  // changes only when the host goes on sending.
  EXPECT_EQ(replay.Report().outcome, ReplayReport::Outcome::Complete);
  // Two reports past the end, to show that each is counted while the notice is given a single
  // time.
  replay.HandleHostReport(Command(2));
  replay.HandleHostReport(Command(2));
  EXPECT_EQ(replay.WaitForReply(clock.NowMs() + 500, {}, reply), ServedDevice::WaitOutcome::TimedOut);
  EXPECT_EQ(replay.Report().outcome, ReplayReport::Outcome::RecordingEnded);
  EXPECT_EQ(replay.Report().hostReportsAfterEnd, 2u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("silent"), std::string::npos);
}

}  // namespace
}  // namespace varlo
