// Each fault the emulator can play, seen happening from the host's side,
// and a seed replaying the same faults.
#include <gtest/gtest.h>

#include "platform/sha256.h"
#include "support/scripted_host.h"

namespace varlo::test {
namespace {

// Options with one unit in its bootloader and the panel already in update mode, so a test can
// address that unit without a handshake. An address other than master or roll selects yaw.
EmulatorOptions InBootloader(std::uint8_t unit) {
  EmulatorOptions options;
  for (UnitOptions* u : {&options.master, &options.roll, &options.yaw})
    u->runState = RunState::Application;
  (unit == kMasterAddress ? options.master : unit == kRollAddress ? options.roll : options.yaw).runState =
      RunState::Bootloader;
  options.panelMode = kPanelUpdateMode;
  return options;
}

// Six pages make 384 chunks, so a 5 percent loss should hit about 19 of them. The upgrade must
// still end with the exact image and without a protocol violation.
TEST(EmulatorFaults, DroppedChunksAreRepairedWithBareChunks) {
  EmulatorOptions options;
  options.faults.seed = 3;
  options.faults.dropChunk = 0.05;
  EmulatorRig rig(options);
  const Bytes image = MakeImage(6, 1);
  ASSERT_TRUE(rig.host.Upgrade(kMasterAddress, image));
  const auto record = rig.emulator.Snapshot();
  EXPECT_GT(record.faults.droppedChunks, 0u);
  // Each lost chunk costs exactly one bare chunk. A higher count would mean that the host resends
  // data the unit already has.
  EXPECT_EQ(record.Requests("BARE_CHUNK"), record.faults.droppedChunks);
  EXPECT_GT(rig.host.bitmapRepairs, 0);
  EXPECT_EQ(record.Unit(kMasterAddress)->image, image);
  EXPECT_TRUE(record.violations.empty()) << ViolationsText(record);
}

TEST(EmulatorFaults, TheSameSeedReplaysTheSameFaults) {
  const auto run = [](std::uint32_t seed) {
    EmulatorOptions options;
    options.faults.seed = seed;
    options.faults.dropChunk = 0.05;
    options.faults.dropReply = 0.05;
    EmulatorRig rig(options);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda returns a
    // record.
    EXPECT_TRUE(rig.host.Upgrade(kYawAddress, MakeImage(4, 2)));
    return rig.emulator.Snapshot();
  };
  const auto first = run(17);
  const auto second = run(17);
  const auto other = run(18);
  EXPECT_EQ(first.faults.droppedChunks, second.faults.droppedChunks);
  EXPECT_EQ(first.faults.droppedReplies, second.faults.droppedReplies);
  EXPECT_EQ(first.requests, second.requests);
  // Two seeds could by chance lead to equal requests; 17 and 18 do not at these rates. Check this
  // again after changing the seeds, the rates or the image size.
  EXPECT_NE(first.requests, other.requests);
}

// Mixes faults given as rates with faults given as counts. The rated ones must occur at least
// once, which depends on the seed and the image size, while the refusals must be used up exactly.
TEST(EmulatorFaults, EveryFaultAtOnceStillEndsInTheRightImage) {
  EmulatorOptions options;
  options.faults.seed = 5;
  options.faults.dropChunk = 0.02;
  options.faults.dropReply = 0.05;
  options.faults.corruptSum = 0.03;
  options.faults.strayReport = 0.03;
  options.faults.wrongPageBitmap = 0.1;
  options.faults.refuseErase = 1;
  options.faults.refuseWrite = 2;
  EmulatorRig rig(options);
  const Bytes image = MakeImage(8, 4);
  ASSERT_TRUE(rig.host.Upgrade(kRollAddress, image));
  const auto record = rig.emulator.Snapshot();
  EXPECT_EQ(record.Unit(kRollAddress)->imageSha256, Sha256Hex(image));
  const auto& f = record.faults;
  EXPECT_GT(f.droppedChunks, 0u);
  EXPECT_GT(f.droppedReplies, 0u);
  EXPECT_GT(f.corruptedSums, 0u);
  EXPECT_GT(f.strayReports, 0u);
  EXPECT_GT(f.wrongPageBitmaps, 0u);
  EXPECT_EQ(f.refusedErases, 1u);
  EXPECT_EQ(f.refusedWrites, 2u);
  // At least one page had to be sent again as a whole, so this run goes through that recovery path
  // as well as the bare-chunk repair.
  EXPECT_GT(rig.host.pagesResent, 0);
}

// The loss begins with the reply to the named request itself. The version query is answered before
// the erase and lost after it, so two replies are dropped: the erase's and the second version's.
TEST(EmulatorFaults, ReplyLossStartsAfterTheNamedRequest) {
  EmulatorOptions options = InBootloader(kMasterAddress);
  options.faults.dropReply = 1.0;
  options.faults.dropReplyAfterRequest = "ORDER_ERASE";
  EmulatorRig rig(options);
  EXPECT_TRUE(rig.host.Exchange(OrderVerReq(kMasterAddress)));
  EXPECT_TRUE(rig.host.Exchange(OrderFirmwareInfo(kMasterAddress, 2)));
  EXPECT_FALSE(rig.host.Exchange(OrderErase(kMasterAddress, 2)));
  EXPECT_FALSE(rig.host.Exchange(OrderVerReq(kMasterAddress)));
  EXPECT_EQ(rig.emulator.Snapshot().faults.droppedReplies, 2u);
}

// With a threshold of 2, the first two replies get through and the third is the first to be lost.
TEST(EmulatorFaults, ReplyLossStartsAfterACountOfReplies) {
  EmulatorOptions options;
  options.faults.dropReply = 1.0;
  options.faults.dropReplyAfterReplies = 2;
  EmulatorRig rig(options);
  EXPECT_TRUE(rig.host.Exchange(OrderModeReqBoard()));
  EXPECT_TRUE(rig.host.Exchange(OrderModeReqBoard()));
  EXPECT_FALSE(rig.host.Exchange(OrderModeReqBoard()));
}

TEST(EmulatorFaults, CorruptedSumIsRejectedByTheHost) {
  EmulatorOptions options;
  options.faults.corruptSum = 1.0;
  EmulatorRig rig(options);
  ASSERT_TRUE(rig.host.Send(OrderModeReqBoard()));
  InputData data{};
  int length = 0;
  // Reads the raw report instead of using the host, since the damage is in the content: the read
  // must succeed and only the decoding may fail.
  ASSERT_TRUE(rig.device.Channel().ReadReport(data, length));
  std::array<std::uint8_t, kMaxPayload> payload{};
  int n = 0;
  EXPECT_FALSE(DecodeReplyFrame(data, payload, n));
  EXPECT_EQ(rig.emulator.Snapshot().faults.corruptedSums, 1u);
}

// The true reply comes first and intact, and the stray is one more report behind it. It must not
// match the expected reply, or a host could take it for the answer to its next request.
TEST(EmulatorFaults, StrayReportFollowsAReply) {
  EmulatorOptions options;
  options.faults.strayReport = 1.0;
  EmulatorRig rig(options);
  const auto reply = rig.host.Exchange(OrderModeReqBoard());
  ASSERT_TRUE(reply);
  // The final 0 is the panel's mode, as no handshake has been run.
  EXPECT_EQ(*reply, (Bytes{kHostAddress, kPanelAddress, kCmdModeReport, 0}));
  const auto stray = rig.host.Receive(1);
  ASSERT_TRUE(stray);
  EXPECT_FALSE(OrderModeReqBoardReply().Matches(*stray));
  EXPECT_EQ(rig.emulator.Snapshot().faults.strayReports, 1u);
}

// The header still matches and only the page number is wrong, so a host that skips the page check
// would apply the bitmap to the wrong page.
TEST(EmulatorFaults, BitmapForAnotherPage) {
  EmulatorOptions options = InBootloader(kYawAddress);
  options.faults.wrongPageBitmap = 1.0;
  EmulatorRig rig(options);
  const Bytes image = MakeImage(2, 8);
  ASSERT_TRUE(rig.host.Exchange(OrderFirmwareInfo(kYawAddress, 2)));
  ASSERT_TRUE(rig.host.Exchange(OrderPageInfo(kYawAddress, 0, PageCrcOf(image, 0))));
  rig.host.SendChunks(kYawAddress, image, 0);
  const auto reply = rig.host.Receive();
  ASSERT_TRUE(reply);
  ASSERT_TRUE(OrderBlockDataResHeader(kYawAddress).Matches(*reply));
  EXPECT_EQ((*reply)[5], 1);  // page 1, while page 0 is in progress
  EXPECT_EQ(rig.emulator.Snapshot().faults.wrongPageBitmaps, 1u);
}

// Two refusals are set, so three equal requests must give the results 1, 1 and 0. A refusal is
// still a matching reply, and only its result byte tells it from success.
TEST(EmulatorFaults, RefusedEraseThenAccepted) {
  EmulatorOptions options = InBootloader(kMasterAddress);
  options.faults.refuseErase = 2;
  EmulatorRig rig(options);
  const auto expected = OrderEraseRes(kMasterAddress, 3);
  for (int result : {1, 1, 0}) {
    // Allows up to 30 reads so that an erase has time to finish before its reply is given up.
    const auto reply = rig.host.Exchange(OrderErase(kMasterAddress, 3), 30);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(expected.Matches(*reply));
    EXPECT_EQ(expected.Result(*reply), static_cast<std::uint8_t>(result));
  }
  EXPECT_EQ(rig.emulator.Snapshot().faults.refusedErases, 2u);
}

// After a refused write the host does not send the write order again. Its state query makes the
// unit retry, and the reply comes in the form of a write reply with result 0.
TEST(EmulatorFaults, RefusedWriteIsRetriedWhenTheHostAsks) {
  EmulatorOptions options = InBootloader(kRollAddress);
  options.faults.refuseWrite = 1;
  EmulatorRig rig(options);
  const Bytes image = MakeImage(1, 12);
  ASSERT_TRUE(rig.host.Exchange(OrderFirmwareInfo(kRollAddress, 1)));
  ASSERT_TRUE(rig.host.Exchange(OrderPageInfo(kRollAddress, 0, PageCrcOf(image, 0))));
  rig.host.SendChunks(kRollAddress, image, 0);
  // Takes the bitmap that follows the 64 chunks out of the input before the write is requested.
  ASSERT_TRUE(rig.host.Receive());  // complete bitmap
  const auto expected = OrderWriteReply(kRollAddress, 0);
  const auto refused = rig.host.Exchange(OrderWrite(kRollAddress, 0));
  ASSERT_TRUE(refused);
  EXPECT_EQ(expected.Result(*refused), 1);
  const auto accepted = rig.host.Exchange(OrderStateReq(kRollAddress));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(expected.Result(*accepted), 0);
  const auto record = rig.emulator.Snapshot();
  EXPECT_EQ(record.faults.refusedWrites, 1u);
  EXPECT_EQ(record.Unit(kRollAddress)->pagesWritten, 1u);
}

// The request is still counted as received, and only the answer is withheld. The yaw unit must go
// on answering, which shows that the silence applies to the listed unit alone.
TEST(EmulatorFaults, SilentUnit) {
  EmulatorOptions options;
  options.panelMode = kPanelUpdateMode;
  options.faults.silentUnits = {kRollAddress};
  EmulatorRig rig(options);
  EXPECT_FALSE(rig.host.Exchange(OrderVerReq(kRollAddress)));
  EXPECT_TRUE(rig.host.Exchange(OrderVerReq(kYawAddress)));
  const auto record = rig.emulator.Snapshot();
  EXPECT_EQ(record.faults.silencedRequests, 1u);
  EXPECT_EQ(record.Requests("ORDER_VER_REQ_ROLL"), 1u);
}

// Chunk 0 is left out on purpose and its bare repair is then lost as well. The loss of numbered
// chunks has its own setting and stays off, so the other 63 arrive.
TEST(EmulatorFaults, DroppedBareChunksLeaveThePageIncomplete) {
  EmulatorOptions options = InBootloader(kMasterAddress);
  options.faults.dropBareChunk = 1.0;
  EmulatorRig rig(options);
  const Bytes image = MakeImage(1, 13);
  const auto chunk = [&](std::size_t i) { return std::span<const std::uint8_t, 16>(image.data() + 16 * i, 16); };
  ASSERT_TRUE(rig.host.Exchange(OrderFirmwareInfo(kMasterAddress, 1)));
  ASSERT_TRUE(rig.host.Exchange(OrderPageInfo(kMasterAddress, 0, PageCrcOf(image, 0))));
  for (std::size_t i = 1; i < 64; ++i) rig.host.Send(OrderBlockData(kMasterAddress, static_cast<std::uint8_t>(i), chunk(i)));
  ASSERT_TRUE(rig.host.Receive());
  rig.host.Send(BareChunk(chunk(0)));
  const auto state = rig.host.Exchange(OrderStateReq(kMasterAddress));
  ASSERT_TRUE(state);
  // Shifting the full map left by one clears bit 0 and keeps bits 1 to 63. No write has been
  // requested yet, so the state query is answered with the chunk map.
  EXPECT_EQ(ReadBitmap(std::span<const std::uint8_t, 8>(state->data() + 6, 8)), kAllChunks << 1);
  // A lost bare chunk is added to the same counter as a lost numbered chunk.
  EXPECT_EQ(rig.emulator.Snapshot().faults.droppedChunks, 1u);
}

// An exchange costs two reports, the preamble and the command. The fifth report is thus the
// preamble of the third request, and the device is gone before that command can arrive.
TEST(EmulatorFaults, UnplugAfterReports) {
  EmulatorOptions options;
  options.faults.unplugAfterReports = 5;
  EmulatorRig rig(options);
  RemovalRecorder removed(rig.backend);
  EXPECT_TRUE(rig.host.Exchange(OrderModeReqBoard()));      // reports 1, 2
  EXPECT_TRUE(rig.host.Exchange(OrderModeReqBoard()));      // 3, 4
  rig.host.Send(OrderModeReqBoard());                       // 5: the device goes
  EXPECT_EQ(removed.Paths(), std::vector<std::string>{kEmulatorDevicePath});
  InputData data{};
  int length = 0;
  EXPECT_FALSE(rig.device.Channel().ReadReport(data, length));
  EXPECT_EQ(length, -1);
  EXPECT_TRUE(rig.emulator.Snapshot().faults.unplugged);
}

}  // namespace
}  // namespace varlo::test
