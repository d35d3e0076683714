/*
 * Drives an emulated device through its host-side channel and checks both the replies and the
 * record the emulator keeps of requests, flash contents and protocol violations. A test usually
 * fills in options, builds a rig from them, talks through the rig's host or raw channel, then
 * takes a snapshot and compares counts. Time passes on the rig's clock, so restarts, erases and
 * reply delays are reached by sleeping or reading on that clock. Units behind the panel answer
 * only once the panel is in update mode, so tests either run the handshake or set that mode
 * directly before addressing them.
 */
#include <gtest/gtest.h>

#include "link/linked_device.h"
#include "link/discovery.h"
#include "platform/sha256.h"
#include "support/emulated_device.h"
#include "support/scripted_host.h"

namespace varlo::test {
namespace {

// Covers no input, a short input that fits one block, and an input whose padding spills over. For
// the last one, 56 data bytes plus 1 marker byte plus 8 length bytes make 65, one more than a
// 64-byte block holds.
TEST(Sha256, KnownVectors) {
  EXPECT_EQ(Sha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  EXPECT_EQ(Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes: the length no longer fits the first padding block.
  const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(two.data()), two.size())),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// The handshake asks for the board mode twice and sets update mode once. A preamble goes ahead of
// each of those requests, which is why 2 + 1 requests give 3 preambles.
TEST(DeviceEmulator, CommandModeExchange) {
  EmulatorRig rig;
  ASSERT_TRUE(rig.host.EnterCommandMode());
  const auto record = rig.emulator.Snapshot();
  EXPECT_EQ(record.panelMode, kPanelUpdateMode);
  EXPECT_EQ(record.Requests("ORDER_MODE_REQ_BOARD"), 2u);
  EXPECT_EQ(record.Requests("ORDER_SETMODE_UPDATE"), 1u);
  EXPECT_EQ(record.Requests("PREAMBLE"), 3u);
  EXPECT_TRUE(record.violations.empty()) << ViolationsText(record);
}

// The panel answers a run-state query in normal mode, but the master sits behind it and stays
// silent until the handshake is done. The silent query is also recorded as a violation, so the rig
// is told to expect one.
TEST(DeviceEmulator, RunStateQueryNeedsCommandModeBehindThePanel) {
  EmulatorOptions options;
  options.master.runState = RunState::Bootloader;
  EmulatorRig rig(options);
  rig.AllowViolations(1);

  EXPECT_EQ(rig.host.RunState(kPanelAddress), RunStateByte(UnitRunState::Application));
  EXPECT_FALSE(rig.host.RunState(kMasterAddress));
  EXPECT_EQ(rig.emulator.Snapshot().Violations(ViolationKind::NotInCommandMode), 1u);

  ASSERT_TRUE(rig.host.EnterCommandMode());
  // Uses the raw exchange instead of the helper so that the whole reply is pinned: destination
  // address first, then the sender, then the payload.
  const auto reply = rig.host.Exchange(OrderRunStateReq(kMasterAddress));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Bytes{kHostAddress, kMasterAddress, kBootPrefix, BOOT_RUN_STATE, RunStateByte(UnitRunState::Bootloader)}));
  EXPECT_EQ(rig.host.RunState(kYawAddress), RunStateByte(UnitRunState::Application));
}

TEST(DeviceEmulator, RestartSwitchesRunStateAfterTheRestartTime) {
  EmulatorRig rig;
  ASSERT_TRUE(rig.host.EnterCommandMode());
  // Only sent, not exchanged, because no answer to the restart order is expected here. The query
  // that follows gets a single read and must find nothing.
  ASSERT_TRUE(rig.host.Send(OrderBootloader(kRollAddress)));
  // Still restarting: the unit hears nothing.
  EXPECT_FALSE(rig.host.Exchange(OrderRunStateReq(kRollAddress), 1));
  // Moves the rig's clock past the restart. Without it the next query would meet a unit that is
  // still deaf, as the check above has just shown.
  rig.clock.Sleep(Millis{200});
  EXPECT_EQ(rig.host.RunState(kRollAddress), RunStateByte(UnitRunState::Bootloader));
  const auto mode = rig.host.Exchange(OrderModeReq(kRollAddress));
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, (Bytes{kHostAddress, kRollAddress, kCmdModeReport, kUnitBootloaderMode}));
}

// Sets two units to different versions so that a reply built from the wrong unit would show. The
// bytes must come back unchanged and in order, including a version made only of 0xFF.
TEST(DeviceEmulator, VersionsOfEveryUnit) {
  EmulatorOptions options;
  options.yaw.version = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  options.roll.version = {2, 1, 0, 9, 8, 7};
  EmulatorRig rig(options);
  ASSERT_TRUE(rig.host.EnterCommandMode());
  EXPECT_EQ(*rig.host.Exchange(OrderVerReq(kRollAddress)),
            (Bytes{kHostAddress, kRollAddress, kCmdVersionReport, 2, 1, 0, 9, 8, 7}));
  EXPECT_EQ(*rig.host.Exchange(OrderVerReq(kYawAddress)),
            (Bytes{kHostAddress, kYawAddress, kCmdVersionReport, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // The panel's version is not set by this test, so only the form of the reply is matched, not its
  // digits.
  EXPECT_TRUE(OrderVerReqReply(kPanelAddress).Matches(*rig.host.Exchange(OrderVerReq(kPanelAddress))));
}

// A full upgrade with no faults, so the counts are exact. Forty pages of 64 chunks give 2560 block
// requests, with one write per page and a single CRC check for the whole image.
TEST(DeviceEmulator, ScriptedUpgradeLeavesTheImageInFlash) {
  EmulatorRig rig;
  const Bytes image = MakeImage(40, 7);  // two segments
  ASSERT_TRUE(rig.host.Upgrade(kRollAddress, image));
  // The unit restarts at the end of the upgrade. The snapshot must come after this sleep, or the
  // run state checked below might not be Application yet.
  rig.clock.Sleep(Millis{200});

  const auto record = rig.emulator.Snapshot();
  EXPECT_TRUE(record.violations.empty()) << ViolationsText(record);
  const UnitRecord& roll = *record.Unit(kRollAddress);
  EXPECT_EQ(roll.imagePages, 40u);
  EXPECT_EQ(roll.image, image);
  EXPECT_EQ(roll.imageSha256, Sha256Hex(image));
  EXPECT_EQ(roll.pagesWritten, 40u);
  EXPECT_EQ(roll.upgradesCompleted, 1u);
  EXPECT_EQ(roll.runState, RunState::Application);
  EXPECT_EQ(record.Requests("ORDER_BLOCK_DATA"), 40u * 64u);
  EXPECT_EQ(record.Requests("ORDER_WRITE"), 40u);
  EXPECT_EQ(record.Requests("ORDER_CRC_CHECK"), 1u);
  // Bare chunks only repair gaps, and nothing was lost here, so a single one would mean that the
  // host or the bitmap went wrong.
  EXPECT_EQ(record.Requests("BARE_CHUNK"), 0u);
  // Pages addressed to the roll unit must not end up in the flash of another unit.
  EXPECT_EQ(record.Unit(kMasterAddress)->pagesWritten, 0u);
  EXPECT_EQ(rig.host.RunState(kRollAddress), RunStateByte(UnitRunState::Application));
}

// Nothing is uploaded before the check, so the unit can only pass or fail it by computing the CRC
// over what its flash holds, here the erased state.
TEST(DeviceEmulator, CrcCheckComparesItsOwnFlash) {
  EmulatorOptions options;
  options.master.runState = RunState::Bootloader;
  EmulatorRig rig(options);
  // Puts the panel in the given mode from the emulator's side, without the handshake, so that
  // requests get through to the master at once.
  rig.emulator.SetPanelMode(1);
  // An erased flash of one page: the segment CRC of 1024 bytes 0xFF.
  const Bytes blank(kPageSize, 0xFF);
  const auto crcs = SegmentCrcsOf(blank);
  const auto reply = rig.host.Exchange(*OrderCrcCheck(kMasterAddress, 0, crcs));
  ASSERT_TRUE(reply);
  // The expected bytes are written out rather than built from crcs, so a mistake shared by the
  // helper and the emulator would still show. The last byte is the result, 0 for a match.
  EXPECT_EQ(*reply, (Bytes{kHostAddress, kMasterAddress, kBootPrefix, BOOT_CRC_CHECK, 0, 0, 1, 0xFE, 0xB0, 0}));
  // Any value other than the CRC of the blank flash would do. The same request with this one must
  // turn the final result byte from 0 to 1.
  const std::vector<std::uint16_t> wrong = {0x1234};
  const auto refused = rig.host.Exchange(*OrderCrcCheck(kMasterAddress, 0, wrong));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->back(), 1);
}

// Follows the normal order of firmware info, page info, data and write, but delivers just one of
// the 64 chunks. The write must then answer with result 1 and leave the flash untouched.
TEST(DeviceEmulator, WriteOfAnIncompletePageIsRefusedAndRecorded) {
  EmulatorOptions options;
  options.master.runState = RunState::Bootloader;
  EmulatorRig rig(options);
  rig.AllowViolations(1);
  rig.emulator.SetPanelMode(1);
  const Bytes image = MakeImage(1, 3);
  ASSERT_TRUE(rig.host.Exchange(OrderFirmwareInfo(kMasterAddress, 1)));
  ASSERT_TRUE(rig.host.Exchange(OrderPageInfo(kMasterAddress, 0, PageCrcOf(image, 0))));
  // Chunk 5 starts at byte 5 * 16 = 80 of the page. The index and the offset have to agree, or the
  // unit would store the right bytes in the wrong place.
  ASSERT_TRUE(rig.host.Send(OrderBlockData(kMasterAddress, 5, std::span<const std::uint8_t, 16>(image.data() + 80, 16))));
  const auto reply = rig.host.Exchange(OrderWrite(kMasterAddress, 0));
  ASSERT_TRUE(reply);
  EXPECT_EQ(OrderWriteReply(kMasterAddress, 0).Result(*reply), 1);
  // The bitmap tells what arrived: chunk 5 only.
  const auto bitmap = rig.host.Exchange(OrderStateReq(kMasterAddress));
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(OrderWriteReply(kMasterAddress, 0).Result(*bitmap), 1);
  const auto record = rig.emulator.Snapshot();
  EXPECT_GE(record.Violations(ViolationKind::IncompleteWrite), 1u);
  EXPECT_EQ(record.Unit(kMasterAddress)->pagesWritten, 0u);
}

// A bare chunk carries data but no index, so the unit has to work out where it belongs: the lowest
// missing slot is filled first. The host must therefore send the missing chunks in ascending
// order.
TEST(DeviceEmulator, BareChunksFillTheMissingChunksInAscendingOrder) {
  EmulatorOptions options;
  options.yaw.runState = RunState::Bootloader;
  EmulatorRig rig(options);
  rig.emulator.SetPanelMode(1);
  const Bytes image = MakeImage(1, 11);
  // Chunk i covers bytes 16 * i to 16 * i + 15, so chunk 40 starts at byte 640. For this one-page
  // image i must stay below 64.
  const auto chunk = [&](std::size_t i) { return std::span<const std::uint8_t, 16>(image.data() + 16 * i, 16); };
  ASSERT_TRUE(rig.host.Exchange(OrderFirmwareInfo(kYawAddress, 1)));
  ASSERT_TRUE(rig.host.Exchange(OrderPageInfo(kYawAddress, 0, PageCrcOf(image, 0))));
  for (std::size_t i = 0; i < 64; ++i)
    if (i != 0 && i != 40) rig.host.Send(OrderBlockData(kYawAddress, static_cast<std::uint8_t>(i), chunk(i)));
  auto reply = rig.host.Receive();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), kBlockDataResLength);
  // The bitmap takes 8 bytes from offset 6, with bit i standing for chunk i. Exactly bits 0 and 40
  // must be clear after the 62 numbered chunks.
  EXPECT_EQ(ReadBitmap(std::span<const std::uint8_t, 8>(reply->data() + 6, 8)),
            kAllChunks & ~(std::uint64_t{1} << 0) & ~(std::uint64_t{1} << 40));
  // Sent before chunk 40 because slot 0 is the lower gap. In the opposite order the bytes of chunk
  // 40 would land in slot 0, and the flash comparison below would fail.
  rig.host.Send(BareChunk(chunk(0)));
  rig.host.Send(BareChunk(chunk(40)));
  reply = rig.host.Receive();  // the page filled up
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReadBitmap(std::span<const std::uint8_t, 8>(reply->data() + 6, 8)), kAllChunks);
  const auto write = rig.host.Exchange(OrderWrite(kYawAddress, 0));
  ASSERT_TRUE(write);
  EXPECT_EQ(OrderWriteReply(kYawAddress, 0).Result(*write), 0);
  const auto flash = rig.emulator.Flash(kYawAddress);
  // Compares only as many bytes as the image has, so flash beyond the first page does not matter.
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_TRUE(rig.emulator.Snapshot().violations.empty());
}

// Upgrades the panel itself, which takes its image as raw reports rather than as numbered chunks,
// and must be in its bootloader to accept them.
TEST(DeviceEmulator, PanelTransferOnOneThread) {
  EmulatorOptions options;
  options.panel.runState = RunState::Bootloader;
  EmulatorRig rig(options);
  // Raw data that looks like a preamble and a frame must still count as data.
  Bytes image = MakeImage(3, 5);
  // Byte 0 opens the first raw report and byte 64 the second, so the look-alike bytes sit exactly
  // where a preamble or a frame would start.
  image[0] = kPreambleByte;
  image[64] = kFrameMagic0;
  image[65] = kFrameMagic1;
  ASSERT_TRUE(rig.host.PanelTransfer(image));
  rig.clock.Sleep(Millis{200});
  const auto record = rig.emulator.Snapshot();
  EXPECT_TRUE(record.violations.empty()) << ViolationsText(record);
  const UnitRecord& panel = *record.Unit(kPanelAddress);
  EXPECT_EQ(panel.image, image);
  EXPECT_EQ(panel.pagesWritten, 3u);
  EXPECT_EQ(panel.upgradesCompleted, 1u);
  EXPECT_EQ(panel.runState, RunState::Application);
  // Each raw report carries 64 bytes, so a 1024-byte page takes 16 of them and three pages take
  // 48.
  EXPECT_EQ(record.Requests("PANEL_RAW_DATA"), 48u);
}

// Checks that a host which stops in the middle of a page does not leave the panel stuck,
// swallowing later requests as page data.
TEST(DeviceEmulator, PanelPageCutShortStopsTakingRawData) {
  EmulatorOptions options;
  options.panel.runState = RunState::Bootloader;
  EmulatorRig rig(options);
  rig.AllowViolations(1);
  // Builds a panel frame by hand. Byte 0 is the report ID and stays 0, the magic and the type
  // follow, and the sum is stored last because it covers the bytes set before it.
  const auto frame = [](std::uint8_t type) {
    OutputReport report{};
    report[1] = kFrameMagic0;
    report[2] = kFrameMagic1;
    report[3] = type;
    StoreReportSum(std::span<std::uint8_t, kInputDataSize>(report.data() + 1, kInputDataSize));
    return report;
  };
  ASSERT_TRUE(rig.device.Channel().WriteReport(PreambleReport()));
  ASSERT_TRUE(rig.device.Channel().WriteReport(frame(FRAME_PANEL_START)));
  // A block header, then only 3 of its 16 raw reports before the host gives up.
  ASSERT_TRUE(rig.device.Channel().WriteReport(frame(FRAME_PANEL_BLOCK)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.device.Channel().WriteReport(OutputReport{}));
  // Long enough for the panel to give up on the 13 raw reports that never come. A query sent
  // without this pause could still be counted as page data.
  rig.clock.Sleep(Millis{2000});
  // What comes next is a request again, not page data.
  DrainInput(rig.device.Channel());
  // The input was drained first, so a reply left over from the broken transfer cannot be taken for
  // this answer. The panel must still be in its bootloader.
  EXPECT_EQ(rig.host.RunState(kPanelAddress), RunStateByte(UnitRunState::Bootloader));
  EXPECT_EQ(rig.emulator.Snapshot().Violations(ViolationKind::PanelPageIncomplete), 1u);
}

// A default rig has the panel running its application, which must turn the transfer down. The host
// sees the failure, and the whole attempt is recorded as one violation.
TEST(DeviceEmulator, PanelTransferIsRefusedByTheApplication) {
  EmulatorRig rig;
  rig.AllowViolations(1);
  EXPECT_FALSE(rig.host.PanelTransfer(MakeImage(1, 5)));
  EXPECT_EQ(rig.emulator.Snapshot().Violations(ViolationKind::PanelTransferRefused), 1u);
}

TEST(DeviceEmulator, ProbeReadsTheIdentityText) {
  EmulatorOptions options;
  options.identity = "VARLO-EMU 2.0";
  EmulatorRig rig(options);
  // Gives up the rig's own channel so that discovery can connect through the channel of its own
  // LinkedDevice.
  rig.device.Channel().Close();
  LinkedDevice context(rig.backend, rig.clock);
  const FindResult found = FindDeviceReporting(context);
  ASSERT_TRUE(found.found);
  EXPECT_EQ(found.found->path, kEmulatorDevicePath);
  EXPECT_EQ(found.identity, "VARLO-EMU 2.0");
  const auto record = rig.emulator.Snapshot();
  EXPECT_EQ(record.Requests("IDENTITY_QUERY"), 1u);
  EXPECT_TRUE(record.violations.empty()) << ViolationsText(record);
}

// A device that does not answer the identity query must still be found, with an empty identity.
// The probe then falls back to a state query that has no preamble, so exactly one violation of
// that kind is expected.
TEST(DeviceEmulator, ProbeWithoutIdentityAnswerSendsTheStateQueryWithoutPreamble) {
  EmulatorOptions options;
  options.answerIdentity = false;
  EmulatorRig rig(options);
  rig.AllowViolations(1);
  rig.device.Channel().Close();
  LinkedDevice context(rig.backend, rig.clock);
  const FindResult found = FindDeviceReporting(context);
  ASSERT_TRUE(found.found);
  EXPECT_EQ(found.identity, "");
  EXPECT_EQ(rig.emulator.Snapshot().Violations(ViolationKind::MissingPreamble), 1u);
}

// Reports the host must never send, each caught as its own violation.
struct BadReportCase {
  // Also becomes the last part of the test's name, so it must be unique and may hold only
  // characters that GoogleTest accepts there.
  const char* name;
  // A vector rather than an OutputReport, because one case needs a message of the wrong length.
  std::vector<std::uint8_t> message;
  ViolationKind kind;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in its messages instead
// of dumping the raw bytes.
void PrintTo(const BadReportCase& row, std::ostream* out) { *out << row.name; }

// Wraps the payload in a well-formed command frame but sends no preamble. Callers damage one part
// of the result, or send it as it is.
OutputReport CommandFrame(const Payload& payload) {
  OutputReport report{};
  EncodeCommandFrame(payload.Packet(), report);
  return report;
}

std::vector<std::uint8_t> AsVector(const OutputReport& report) { return {report.begin(), report.end()}; }

class BadReport : public ::testing::TestWithParam<BadReportCase> {};

// Hands the messages straight to the emulator, since the channel takes only full-size reports. The
// valid preamble comes first so that a missing one does not add a second violation, and no reply
// may be queued afterwards.
TEST_P(BadReport, IsRecordedAndDropped) {
  EmulatorRig rig;
  rig.AllowViolations(1);
  const auto outcome = rig.emulator.HandleHostReport(AsVector(PreambleReport()));
  EXPECT_FALSE(outcome.unplug);
  rig.emulator.HandleHostReport(GetParam().message);
  const auto record = rig.emulator.Snapshot();
  ASSERT_EQ(record.violations.size(), 1u) << ViolationsText(record);
  EXPECT_EQ(record.violations[0].kind, GetParam().kind);
  EXPECT_FALSE(rig.emulator.NextReplyAt());
}

// Starts from a valid frame each time and breaks one thing, so that the emulator's checks before
// the intended one still pass.
std::vector<BadReportCase> BadReportCases() {
  auto badSum = CommandFrame(OrderModeReqBoard());
  // Flips one bit in the last byte and leaves the sum as it is, so the sum no longer fits the
  // frame.
  badSum[64] ^= 1;
  auto badCrc = CommandFrame(OrderModeReqBoard());
  std::swap(badCrc[9], badCrc[10]);
  // Stores the sum again after the swap. Otherwise the frame would fail as BadSum and the packet's
  // CRC would never be looked at.
  StoreReportSum(std::span<std::uint8_t, 64>(badCrc.data() + 1, 64));
  auto badId = CommandFrame(OrderModeReqBoard());
  // The sum starts at byte 1, so changing the report ID in byte 0 does not disturb it.
  badId[0] = 0x01;
  auto shortReport = AsVector(CommandFrame(OrderModeReqBoard()));
  shortReport.pop_back();
  auto unknownType = CommandFrame(OrderModeReqBoard());
  unknownType[3] = 0x09;
  // As with the swapped CRC, the sum has to fit again so that the frame gets as far as the type
  // check.
  StoreReportSum(std::span<std::uint8_t, 64>(unknownType.data() + 1, 64));
  OutputReport unframed{};
  unframed[1] = 0x12;
  // The last three rows are intact frames that are refused for what they ask. The final one also
  // relies on the rig still being in normal mode, since the test runs no handshake.
  return {
      {"BadSum", AsVector(badSum), ViolationKind::BadSum},
      {"ExchangedCrc", AsVector(badCrc), ViolationKind::BadPacket},
      {"ReportId", AsVector(badId), ViolationKind::BadReportId},
      {"ShortReport", shortReport, ViolationKind::WrongReportSize},
      {"UnknownFrameType", AsVector(unknownType), ViolationKind::UnknownFrameType},
      {"Unframed", AsVector(unframed), ViolationKind::UnframedReport},
      {"UnknownUnit", AsVector(CommandFrame({0xE9, kHostAddress, kCmdModeRequest})), ViolationKind::UnknownUnit},
      {"UnknownCommand", AsVector(CommandFrame({kPanelAddress, kHostAddress, 0x33})), ViolationKind::UnknownRequest},
      {"BehindPanelInNormalMode", AsVector(CommandFrame(OrderVerReq(kYawAddress))), ViolationKind::NotInCommandMode},
  };
}

// Names each case after its row, for example Violations/BadReport.IsRecordedAndDropped/BadSum.
INSTANTIATE_TEST_SUITE_P(Violations, BadReport, ::testing::ValuesIn(BadReportCases()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(DeviceEmulator, CommandFrameWithoutPreambleIsNotAnswered) {
  EmulatorRig rig;
  rig.AllowViolations(1);
  // Writes to the channel directly because the host's own Send puts a preamble in front.
  ASSERT_TRUE(rig.device.Channel().WriteReport(CommandFrame(OrderModeReqBoard())));
  EXPECT_FALSE(rig.host.Receive(2));
  EXPECT_EQ(rig.emulator.Snapshot().Violations(ViolationKind::MissingPreamble), 1u);
}

// Panel mode is set first so that the erase reaches the master. What refuses it is then the
// master's run state, not the panel.
TEST(DeviceEmulator, BootLoaderRequestsAreRefusedByTheApplication) {
  EmulatorRig rig;
  rig.AllowViolations(1);
  rig.emulator.SetPanelMode(1);
  EXPECT_FALSE(rig.host.Exchange(OrderErase(kMasterAddress, 4), 2));
  EXPECT_EQ(rig.emulator.Snapshot().Violations(ViolationKind::NotInBootloader), 1u);
}

TEST(DeviceEmulator, ReplyWaitsForItsReadyTimeOnTheClock) {
  EmulatorOptions options;
  options.timing.reportLatency = Millis{30};
  EmulatorRig rig(options);
  const std::int64_t start = rig.clock.NowMs();
  ASSERT_TRUE(rig.host.Exchange(OrderModeReqBoard(), 1));
  // The clock advances only to the moment the reply is ready, not to the end of the 50 ms read, so
  // the difference is exactly 30.
  EXPECT_EQ(rig.clock.NowMs() - start, 30);
  // Longer than one 50 ms read: the first read comes back empty-handed.
  options.timing.reportLatency = Millis{70};
  EmulatorRig slow(options);
  ASSERT_TRUE(slow.host.Send(OrderModeReqBoard()));
  // One read covers 50 ms, which is short of 70, and the second reaches up to 100 ms and finds the
  // reply.
  EXPECT_FALSE(slow.host.Receive(1));
  EXPECT_TRUE(slow.host.Receive(1));
}

TEST(DeviceEmulator, EraseTakesItsTime) {
  EmulatorOptions options;
  options.master.runState = RunState::Bootloader;
  options.timing.eraseTime = Millis{800};
  EmulatorRig rig(options);
  rig.emulator.SetPanelMode(1);
  ASSERT_TRUE(rig.host.Send(OrderErase(kMasterAddress, 2)));
  // Taken after Send returns, so time spent on sending is not part of the measured delay.
  const std::int64_t sent = rig.clock.NowMs();
  ASSERT_TRUE(rig.emulator.NextReplyAt());
  // The reply is due 1 ms after the 800 ms erase has run out.
  EXPECT_EQ(*rig.emulator.NextReplyAt() - sent, 801);
}

TEST(DeviceEmulator, UnplugAndReplug) {
  EmulatorRig rig;
  RemovalRecorder removed(rig.backend);
  rig.backend.Unplug();
  EXPECT_EQ(removed.Paths(), std::vector<std::string>{kEmulatorDevicePath});
  EXPECT_TRUE(rig.backend.Enumerate().empty());
  InputData data{};
  // Starts at 0 so that the -1 checked below can only have come from the read, which reports a
  // lost device that way.
  int length = 0;
  EXPECT_FALSE(rig.device.Channel().ReadReport(data, length));
  EXPECT_EQ(length, -1);
  EXPECT_FALSE(rig.device.Channel().WriteReport(PreambleReport()));

  rig.backend.Replug();
  ASSERT_EQ(rig.backend.Enumerate().size(), 1u);
  // The old channel stays gone; a new one works and the device kept its state.
  EXPECT_FALSE(rig.device.Channel().WriteReport(PreambleReport()));
  // Closes the dead channel before opening the same path again; replugging alone does not revive
  // it.
  rig.device.Channel().Close();
  ASSERT_TRUE(rig.device.Channel().Open(kEmulatorDevicePath));
  EXPECT_TRUE(rig.host.EnterCommandMode());
}

}  // namespace
}  // namespace varlo::test
