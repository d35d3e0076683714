/*
 * Pins what the link channel sends, receives and drains, and how much time each kind of failure
 * costs. Most tests run HidDevice over a fake backend that shares a VirtualClock with it, so exact
 * waits can be asserted without real time passing. Reads are scripted per path with QueueRead, and
 * Writes returns what the channel sent. The run tests tie a worker's run to one opened device
 * instance and check that it cannot reach the next one. The concurrency test uses a steady clock
 * and real threads to close the channel while it is busy.
 */
#include "link/channel.h"

#include <gtest/gtest.h>

#include <thread>

#include "protocol/identifiers.h"
#include "support/fake_hid.h"
#include "support/trace_capture.h"

namespace varlo {
namespace {

using test::FakeHidBackend;
using test::ScriptedRead;

constexpr const char* kPath = "/dev/fake0";

// Starts from a zeroed report so that the bytes behind the frame are defined. Tests corrupt the
// result by position: a four-byte payload sits at 5..8 and its two CRC bytes at 9 and 10.
InputData ReplyFor(std::initializer_list<std::uint8_t> payload) {
  InputData data{};
  EncodeFrame(FRAME_REPLY, MakePacket(payload), data);
  return data;
}

class ChannelTest : public ::testing::Test {
protected:
  // Order matters: the backend is built from the clock, and the channel from both.
  VirtualClock clock;
  FakeHidBackend backend{clock};
  HidDevice channel{backend, clock};
  std::array<std::uint8_t, kMaxPayload> payload{};
  // A length no receive produces, so a test can tell that ReceivePacket wrote to it even when it
  // failed.
  int length = -7;
};

TEST_F(ChannelTest, ReceiveWithNothingArrivingTakesTenReadsAndTenPauses) {
  ASSERT_TRUE(channel.Open(kPath));
  EXPECT_FALSE(ReceivePacket(channel, payload, length, 10));
  EXPECT_EQ(length, 0);
  // Each try waits 50 ms for a report and then pauses 100 ms: 10 * (50 + 100) = 1500.
  EXPECT_EQ(clock.NowMs(), 1500);
}

TEST_F(ChannelTest, ReceiveOnClosedChannelIsTenPausesAndWritesTraceNoHandle) {
  test::TraceCapture trace;
  EXPECT_FALSE(ReceivePacket(channel, payload, length, 10));
  // Without a handle there is no 50 ms read wait, which leaves the ten pauses of 100 ms.
  EXPECT_EQ(clock.NowMs(), 1000);
  EXPECT_FALSE(channel.WriteReport(PreambleReport()));
  EXPECT_TRUE(trace.Contains(kTraceNoWriteHandle));
}

TEST_F(ChannelTest, UnpluggedDeviceEndsReceiveAfterFirstReadWithoutPause) {
  ASSERT_TRUE(channel.Open(kPath));
  backend.Device(kPath).gone = true;
  EXPECT_FALSE(ReceivePacket(channel, payload, length, 10));
  // A gone device ends the loop at once; going on would cost up to 1500 ms for a device that
  // cannot answer.
  EXPECT_EQ(clock.NowMs(), 0);
  int out = 0;
  InputData data;
  EXPECT_FALSE(channel.ReadReport(data, out));
  // -1 tells a vanished device from a closed channel, for which ReadReport sets 0.
  EXPECT_EQ(out, -1);
}

TEST_F(ChannelTest, ReceiveSkipsEmptyAndInvalidReportsAsTries) {
  ASSERT_TRUE(channel.Open(kPath));
  backend.QueueRead(kPath, {HidReadStatus::Empty, {}});
  InputData badCrc = ReplyFor({0xE6, 0xE3, 0x03, 0x01});
  // Swapping the two CRC bytes breaks the CRC but leaves the additive report sum unchanged, so it
  // is the CRC check that must refuse this report.
  std::swap(badCrc[9], badCrc[10]);
  backend.QueueRead(kPath, {HidReadStatus::Report, badCrc});
  backend.QueueRead(kPath, {HidReadStatus::Report, ReplyFor({0xE6, 0xE3, 0x03, 0x00, 0x42})});
  // Three tries are just enough: the empty read and the bad CRC use up one each, and the third
  // finds the good reply.
  ASSERT_TRUE(ReceivePacket(channel, payload, length, 3));
  EXPECT_EQ(length, 5);
  EXPECT_EQ(payload[4], 0x42);
  EXPECT_EQ(clock.NowMs(), 200);  // two failed tries, each followed by a pause
}

TEST_F(ChannelTest, BadCrcLeavesLengthWhenTriesRunOut) {
  ASSERT_TRUE(channel.Open(kPath));
  InputData badCrc = ReplyFor({0xE6, 0xE3, 0x03, 0x01});
  badCrc[9] ^= 0xFF;
  // The flipped CRC byte changed the report sum as well. Storing the sum anew leaves the CRC as
  // the one fault.
  StoreReportSum(badCrc);
  backend.QueueRead(kPath, {HidReadStatus::Report, badCrc});
  EXPECT_FALSE(ReceivePacket(channel, payload, length, 1));
  // The length of the refused packet stays behind, so callers must go by the return value and not
  // by a non-zero length.
  EXPECT_EQ(length, 4);
}

TEST_F(ChannelTest, SendPacketWritesPreambleThenFrame) {
  ASSERT_TRUE(channel.Open(kPath));
  ASSERT_TRUE(SendPacket(channel, MakePacket({0xE3, 0xE6, 0x02})));
  const auto writes = backend.Writes(kPath);
  ASSERT_EQ(writes.size(), 2U);
  // An output report has a leading zero byte, so frame bytes stand one index higher than in
  // InputData: the frame type is at 3 here and at 2 there.
  EXPECT_EQ(writes[0][0], 0x00);
  EXPECT_EQ(writes[0][1], kPreambleByte);
  EXPECT_EQ(writes[1][3], FRAME_COMMAND);
  // Low byte of the 16-bit report sum, which ends the report with its high byte at 63.
  EXPECT_EQ(writes[1][64], 0x1D);
}

TEST_F(ChannelTest, MalformedPacketGoesOutAsPreambleOnly) {
  test::TraceCapture trace;
  ASSERT_TRUE(channel.Open(kPath));
  CommandPacket empty;
  BuildPacket(empty, {});
  EXPECT_FALSE(SendPacket(channel, empty));
  // The preamble is already out when the packet turns out to be unusable, so a false result does
  // not mean that nothing was written.
  EXPECT_EQ(backend.Writes(kPath).size(), 1U);
  EXPECT_TRUE(trace.Contains(kTraceBadPacket));
}

TEST_F(ChannelTest, WriteFailuresAreTracedByKind) {
  test::TraceCapture trace;
  ASSERT_TRUE(channel.Open(kPath));
  backend.Device(kPath).writeStatus = HidWriteStatus::TimedOut;
  EXPECT_FALSE(SendPacket(channel, MakePacket({1})));
  // The timed-out send costs 100 ms in total.
  EXPECT_EQ(clock.NowMs(), 100);
  EXPECT_TRUE(trace.Contains(kTraceWriteError));
  backend.Device(kPath).writeStatus = HidWriteStatus::Written;
  EXPECT_TRUE(channel.WriteReport(PreambleReport()));  // the next write starts clean
  backend.Device(kPath).gone = true;
  // A vanished device gets a trace of its own, apart from the general write error.
  EXPECT_FALSE(channel.WriteReport(PreambleReport()));
  EXPECT_TRUE(trace.Contains(kTraceDeviceGone));
}

TEST_F(ChannelTest, DrainInputKeepsReadingEmptyReportsDrainReportsStops) {
  ASSERT_TRUE(channel.Open(kPath));
  for (int i = 0; i < 3; ++i) backend.QueueRead(kPath, {HidReadStatus::Empty, {}});
  backend.QueueRead(kPath, {HidReadStatus::Report, {}});
  // Takes the first of the four queued reads, pauses 100 ms and stops because that read was empty.
  DrainReports(channel);
  EXPECT_EQ(backend.Device(kPath).reads.size(), 3U);  // stopped after the first, empty, read
  EXPECT_EQ(clock.NowMs(), 100);
  DrainInput(channel);
  EXPECT_TRUE(backend.Device(kPath).reads.empty());
  EXPECT_EQ(clock.NowMs(), 100 + 3 * 100 + 50);  // three pauses, then one 50 ms wait for nothing
}

TEST_F(ChannelTest, DrainInputFollowsADeviceThatKeepsTalking) {
  ASSERT_TRUE(channel.Open(kPath));
  // A report every 150 ms for 3 s: every read finds one within its 50 ms wait.
  for (int i = 0; i < 20; ++i) backend.QueueRead(kPath, {HidReadStatus::Report, {}});
  // Each of the 20 reports is followed by a 100 ms pause, so draining takes at least 2000 ms.
  // DrainInput has no time limit that would cut this short.
  DrainInput(channel);
  EXPECT_TRUE(backend.Device(kPath).reads.empty());
  EXPECT_GE(clock.NowMs(), 2000);
}

TEST_F(ChannelTest, FailedOpenLeavesChannelClosed) {
  backend.SetOpenable(kPath, false);
  EXPECT_FALSE(channel.Open(kPath));
  EXPECT_FALSE(channel.IsOpen());
  // Starts non-zero to show that a read on a closed channel resets the length.
  int out = 5;
  InputData data;
  EXPECT_FALSE(channel.ReadReport(data, out));
  EXPECT_EQ(out, 0);
}

// The removal handler closes the main channel while a worker is inside a read
// or write. The worker's operations must fail and never touch a released
// handle; ThreadSanitizer checks the rest.
TEST(ChannelConcurrency, CloseDuringInFlightExchangesIsSafe) {
  // Real time is needed here, since the threads must truly overlap with Close.
  SteadyClock clock;
  FakeHidBackend backend(clock);
  HidDevice channel(backend, clock);
  for (int round = 0; round < 20; ++round) {
    // Every request is answered, so replies keep waiting in the queue: a
    // channel that still read after Close would find one.
    backend.Device(kPath).onWrite = [&backend](const OutputReport& report) {
      // Answers frames and ignores the preamble, which does not start with the frame magic.
      if (report[1] != kFrameMagic0) return;
      ScriptedRead read;
      EncodeFrame(FRAME_REPLY, MakePacket({0xE6, 0xE3, 0x03, 0x01}), read.data);
      backend.QueueRead(kPath, read);
    };
    ASSERT_TRUE(channel.Open(kPath));
    std::atomic<bool> receivedAfterClose{false};
    std::atomic<bool> closed{false};
    std::thread reader([&] {
      std::array<std::uint8_t, kMaxPayload> payload{};
      int length = 0;
      while (!closed.load()) ReceivePacket(channel, payload, length, 1);
      // Runs after Close has returned, because closed is set later than that. A reply still
      // waiting in the queue must not come through.
      receivedAfterClose = ReceivePacket(channel, payload, length, 1);
    });
    std::thread writer([&] {
      while (!closed.load()) SendPacket(channel, MakePacket({0xE3, 0xE6, 0x02}));
      EXPECT_FALSE(SendPacket(channel, MakePacket({0xE3, 0xE6, 0x02})));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    channel.Close();
    // Must follow Close: the last attempts of both threads are meant to meet a closed channel.
    closed = true;
    reader.join();
    writer.join();
    EXPECT_FALSE(receivedAfterClose);
  }
  // One cancel at least for each of the 20 rounds, so Close does interrupt pending transfers.
  EXPECT_GE(backend.Device(kPath).cancels, 20);
}

}  // namespace
}  // namespace varlo

namespace varlo {
namespace {

using test::FakeHidBackend;
using test::ScriptedRead;

// The fake's handles, with the numbers an open handle itself reports.
class ReportingIdsBackend final : public HidBackend {
public:
  ReportingIdsBackend(FakeHidBackend& inner, HidDeviceIds ids) : m_inner(inner), m_ids(ids) {}
  std::vector<HidInterfaceInfo> Enumerate() override { return m_inner.Enumerate(); }
  HidOpenResult Open(const std::string& path, HidHandles& handles) override {
    const HidOpenResult opened = m_inner.Open(path, handles);
    // Replaced before Open returns, so HidDevice sees these IDs when it checks the new handle. A
    // failed open leaves the handles as the inner backend left them.
    if (opened) handles.ids = m_ids;
    return opened;
  }
  void SetRemovalHandler(std::function<void(const std::string&)> handler) override {
    m_inner.SetRemovalHandler(std::move(handler));
  }

private:
  // Held by reference, so the inner backend must outlive this wrapper.
  FakeHidBackend& m_inner;
  HidDeviceIds m_ids;
};

class RunBindingTest : public ::testing::Test {
protected:
  VirtualClock clock;
  FakeHidBackend backend{clock};
  HidDevice channel{backend, clock};
  InputData data{};
  int length = 0;
};

TEST_F(RunBindingTest, AWorkerOfAnEndedInstanceNeverReachesTheDeviceOpenedAfterIt) {
  ASSERT_TRUE(channel.Open("/dev/first"));
  channel.BindRun();
  // Kept from before the Close, because EndRun needs the generation the run was bound to.
  const std::uint64_t run = channel.BoundGeneration();
  EXPECT_TRUE(channel.WriteReport(PreambleReport()));
  EXPECT_FALSE(channel.RunDeviceLost());

  // Removed, and another device linked on the same channel while the run's
  // worker still holds on to it.
  channel.Close();
  ASSERT_TRUE(channel.Open("/dev/second"));
  // With a report waiting, the failed read below can only come from the stale binding. The same
  // report is read once the run has ended.
  backend.QueueRead("/dev/second", ScriptedRead{HidReadStatus::Report, ReplyFor({0xE6, 0xE4, 0x03})});
  EXPECT_TRUE(channel.RunDeviceLost());
  EXPECT_FALSE(channel.WriteReport(PreambleReport()));
  EXPECT_FALSE(channel.ReadReport(data, length));
  EXPECT_TRUE(backend.Writes("/dev/second").empty());

  // The run has ended: the next one may use the new device.
  channel.EndRun(run);
  EXPECT_FALSE(channel.RunDeviceLost());
  EXPECT_TRUE(channel.WriteReport(PreambleReport()));
  EXPECT_TRUE(channel.ReadReport(data, length));
  // Just the write made after EndRun; the stale worker's attempt left no trace on the device.
  EXPECT_EQ(backend.Writes("/dev/second").size(), 1U);
}

TEST_F(RunBindingTest, AGoneReportEndsTheRunBeforeAnyRemovalNotice) {
  ASSERT_TRUE(channel.Open("/dev/first"));
  // One Gone for the read without a run and one for the read inside it.
  backend.QueueRead("/dev/first", ScriptedRead{HidReadStatus::Gone});
  backend.QueueRead("/dev/first", ScriptedRead{HidReadStatus::Gone});
  // Without a run nothing is tied, and nothing is lost.
  EXPECT_FALSE(channel.ReadReport(data, length));
  EXPECT_EQ(length, -1);
  EXPECT_FALSE(channel.RunDeviceLost());

  channel.BindRun();
  EXPECT_FALSE(channel.ReadReport(data, length));
  EXPECT_TRUE(channel.RunDeviceLost());
  // A new run on the same open instance starts untainted only if it is tied
  // again; an old run's end does not untie it.
  channel.EndRun(channel.BoundGeneration() + 1);
  EXPECT_TRUE(channel.RunDeviceLost());
}

TEST_F(RunBindingTest, ARunStartedWithoutAnOpenChannelIsLostFromTheStart) {
  channel.BindRun();
  EXPECT_TRUE(channel.RunDeviceLost());
  // Opening a device later does not rescue a run that was bound to nothing.
  ASSERT_TRUE(channel.Open("/dev/first"));
  EXPECT_TRUE(channel.RunDeviceLost());
  EXPECT_FALSE(channel.WriteReport(PreambleReport()));
}

TEST(OpenedDeviceCheck, ANodeThatNowBelongsToAnotherDeviceIsRefusedBeforeAnyWrite) {
  VirtualClock clock;
  FakeHidBackend fake(clock);
  ReportingIdsBackend other(fake, HidDeviceIds{0x046D, 0xC52B});
  HidDevice channel(other, clock);
  const HidOpenResult opened = channel.Open("/dev/hidraw3");
  // The inner open succeeded, but the IDs reported by the handle are wrong, so the result is
  // turned into NotFound and the channel stays closed.
  EXPECT_EQ(opened.status, HidOpenStatus::NotFound);
  EXPECT_FALSE(channel.IsOpen());
  EXPECT_FALSE(channel.WriteReport(PreambleReport()));
  EXPECT_TRUE(fake.Writes("/dev/hidraw3").empty());

  // Same path and same fake, now with the expected IDs: the refusal above came from the IDs alone.
  ReportingIdsBackend ours(fake, HidDeviceIds{kDeviceVendorId, kDeviceProductId});
  HidDevice good(ours, clock);
  EXPECT_TRUE(good.Open("/dev/hidraw3"));
}

}  // namespace
}  // namespace varlo
