/*
 * Tests the panel's frames, the transfer and the listener, first apart and then on two threads.
 * RunPanelTransfer writes a preamble and a start frame, then a header and sixteen raw reports for
 * each page, and waits for link.ackReceived after the start and after each page. RunPanelListener
 * reads the channel and raises that flag for valid acknowledgements, until transferEnded is set or
 * the device is gone. The single-thread tests raise the flag from write or sleep hooks on a
 * virtual clock, which makes times and write counts exact; the threaded ones run on the real
 * clock.
 */
#include "upgrade/panel_transfer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "support/scripted_unit.h"
#include "support/recording_port.h"
#include "support/images.h"

namespace varlo {
namespace {

using test::FakeHidBackend;
using test::kDevicePath;
using test::PortEvent;
using test::RecordingPort;

// Builds an input report with a valid sum for any type, so tests can also make well-formed frames
// that are not acknowledgements. The sum is stored last because it covers the bytes set before it.
InputData Acknowledgement(std::uint8_t type) {
  InputData data{};
  data[0] = kFrameMagic0;
  data[1] = kFrameMagic1;
  data[2] = type;
  StoreReportSum(data);
  return data;
}

// An output report has one leading byte before its 64 data bytes, so data byte 63 is report[64].
// Input data has no such byte and is indexed directly.
std::uint8_t DataByte(const OutputReport& report, std::size_t i) { return report[i + 1]; }
bool IsFrame(const OutputReport& report, std::uint8_t type) {
  return DataByte(report, 0) == kFrameMagic0 && DataByte(report, 1) == kFrameMagic1 && DataByte(report, 2) == type;
}

TEST(PanelFrames, PageOfErasedBytesSumsTo261120) {
  std::array<std::uint8_t, kPageSize> page;
  page.fill(0xFF);
  // 1024 bytes of 0xFF give 1024 * 255 = 261120 = 0x3FC00. The header carries it high byte first,
  // as 00 03 FC 00, right after the page number 7.
  EXPECT_EQ(PanelPageSum(page), 261120U);
  const OutputReport header = PanelBlockHeaderFrame(7, PanelPageSum(page));
  EXPECT_EQ(header[0], 0x00);
  const std::vector<std::uint8_t> head(header.begin() + 1, header.begin() + 9);
  EXPECT_EQ(head, (std::vector<std::uint8_t>{0xAA, 0x55, 0x04, 7, 0x00, 0x03, 0xFC, 0x00}));
  EXPECT_TRUE(std::all_of(header.begin() + 9, header.begin() + 61, [](auto b) { return b == 0; }));
  // 0xAA + 0x55 + 4 + 7 + 3 + 0xFC = 0x209
  EXPECT_EQ(std::vector<std::uint8_t>(header.begin() + 61, header.end()), (std::vector<std::uint8_t>{0, 0, 0x02, 0x09}));
}

TEST(PanelFrames, StartFrameCarriesTypeTwoAndItsSum) {
  const OutputReport start = PanelStartFrame();
  EXPECT_TRUE(IsFrame(start, FRAME_PANEL_START));
  // Both sum bytes are 1 here, so this case cannot show their order; the 0x0209 of the page header
  // above does.
  EXPECT_EQ(DataByte(start, 63), 0x01);  // 0xAA + 0x55 + 2 = 0x101
  EXPECT_EQ(DataByte(start, 62), 0x01);
}

TEST(PanelFrames, OnlyValidFramesOfTheTwoAcknowledgementTypesCount) {
  EXPECT_TRUE(IsPanelAcknowledgement(Acknowledgement(FRAME_PANEL_START_ACK)));
  EXPECT_TRUE(IsPanelAcknowledgement(Acknowledgement(FRAME_PANEL_BLOCK_ACK)));
  EXPECT_FALSE(IsPanelAcknowledgement(Acknowledgement(FRAME_PANEL_BLOCK)));
  EXPECT_FALSE(IsPanelAcknowledgement(Acknowledgement(FRAME_REPLY)));
  InputData badSum = Acknowledgement(FRAME_PANEL_BLOCK_ACK);
  // One flipped bit in the last byte makes the stored sum disagree with the content, while magic
  // and type stay valid.
  badSum[63] ^= 1;
  EXPECT_FALSE(IsPanelAcknowledgement(badSum));
  InputData badMagic = Acknowledgement(FRAME_PANEL_START_ACK);
  badMagic[1] = 0x56;
  // The sum is stored again after the change, so the wrong magic is the only reason left to reject
  // the frame.
  StoreReportSum(badMagic);
  EXPECT_FALSE(IsPanelAcknowledgement(badMagic));
}

// The transfer on its own: the test plays the listener by raising the flag
// when the panel would answer, so every wait is exact on the virtual clock.
class PanelTransferAlone : public ::testing::Test {
protected:
  // No listener and no run binding here: the transfer needs an open channel and the shared link.
  void SetUp() override {
    ASSERT_TRUE(device.Channel().Open(kDevicePath));
  }

  // Acknowledges the start frame at once and each page once `rawReports` of
  // its raw data reports have been written.
  void AcknowledgeAfter(int rawReports) {
    backend.Device(kDevicePath).onWrite = [this, rawReports](const OutputReport& report) {
      if (IsFrame(report, FRAME_PANEL_START)) link.ackReceived = true;
      if (IsFrame(report, FRAME_PANEL_BLOCK)) m_countdown = rawReports;
      // Runs for the header as well, right after it sets the countdown. With 0 the header itself
      // raises the flag. With 5 the header takes it to 4, the raw reports to 3, 2, 1 and 0, and
      // the fifth raw report raises the flag and leaves -1.
      if (m_countdown >= 0 && m_countdown-- == 0) link.ackReceived = true;
    };
  }

  VirtualClock clock;
  FakeHidBackend backend{clock};
  LinkedDevice device{backend, clock};
  RecordingPort port;
  PanelTransferLink link;
  std::ostringstream sums;

private:
  // -1 means that no page is waiting for its acknowledgement, so the start frame does not set off
  // the countdown.
  int m_countdown = -1;
};

TEST_F(PanelTransferAlone, ThreePagesGoOutInOrderAndEndWithOrderNormal) {
  const FirmwareImage image = test::PatternImage(3, {.shortBy = 100});
  AcknowledgeAfter(0);
  RunPanelTransfer(device, port, image, link, &sums);

  const auto writes = backend.Writes(kDevicePath);
  // Preamble and start, then 17 writes for each page (a header and 16 raw reports), then a second
  // preamble and the restart order: 2 + 51 + 2 = 55.
  ASSERT_EQ(writes.size(), 2U + 3 * 17 + 2);
  EXPECT_EQ(DataByte(writes[0], 0), kPreambleByte);
  EXPECT_TRUE(IsFrame(writes[1], FRAME_PANEL_START));
  for (std::uint32_t b = 0; b < 3; ++b) {
    // Headers stand at 2, 19 and 36, and the 16 raw reports of each page follow directly.
    const OutputReport& header = writes[2 + b * 17];
    ASSERT_TRUE(IsFrame(header, FRAME_PANEL_BLOCK));
    EXPECT_EQ(DataByte(header, 3), b);
    EXPECT_EQ(header, PanelBlockHeaderFrame(static_cast<std::uint8_t>(b), PanelPageSum(image.Page(b))));
    for (std::size_t r = 0; r < 16; ++r) {
      const OutputReport& raw = writes[3 + b * 17 + r];
      EXPECT_EQ(raw[0], 0x00);
      // Raw reports carry 64 page bytes each, with no magic or sum, and 16 of them make up the
      // 1024-byte page. The last page is compared in full too, although the image is 100 bytes
      // short.
      EXPECT_TRUE(std::equal(raw.begin() + 1, raw.end(), image.Page(b).begin() + static_cast<std::ptrdiff_t>(r * 64)));
    }
  }
  EXPECT_EQ(DataByte(writes[writes.size() - 2], 0), kPreambleByte);
  EXPECT_TRUE(IsFrame(writes.back(), FRAME_COMMAND));
  // 00 | AA 55 06 68 04 E3 E6 AA 02 ...
  EXPECT_EQ(writes.back()[6], kPanelAddress);
  EXPECT_EQ(writes.back()[9], BOOT_NORMAL);

  const auto events = port.Events();
  using P = PortEvent;
  // Three pages give four position events, as position 1 is posted twice.
  EXPECT_EQ(events, (std::vector<PortEvent>{{P::Progress, test::kProgressRange, 3},
                                            {P::Progress, test::kProgressPosition, 1},
                                            {P::Progress, test::kProgressPosition, 1},
                                            {P::Progress, test::kProgressPosition, 2},
                                            {P::Progress, test::kProgressPosition, 3},
                                            {P::Log, LOG_UPGRADE_DONE, 0}}));
  std::ostringstream expected;
  for (std::uint32_t b = 0; b < 3; ++b) expected << std::hex << PanelPageSum(image.Page(b)) << '\n';
  EXPECT_EQ(sums.str(), expected.str());
  EXPECT_TRUE(link.transferEnded);
  // The 1000 ms are the settle between the last acknowledgement and the restart order.
  EXPECT_EQ(clock.NowMs(), 1000);  // every acknowledgement was there at the first test
}

// The flag goes up at the fifth raw report, before the transfer starts to wait. Clearing it after
// the raw reports would lose the acknowledgement and fail the run, so it has to be cleared before
// the page goes out.
TEST_F(PanelTransferAlone, AcknowledgementDuringTheRawReportsCountsForThatPage) {
  AcknowledgeAfter(5);
  RunPanelTransfer(device, port, test::PatternImage(2), link, nullptr);
  EXPECT_EQ(port.LogCodes(), std::vector<unsigned>{LOG_UPGRADE_DONE});
}

TEST_F(PanelTransferAlone, NoAcknowledgementOfTheStartEndsAfter101SleepsAndSendsNoPage) {
  RunPanelTransfer(device, port, test::PatternImage(3), link, &sums);
  // Just the preamble and the start frame.
  EXPECT_EQ(backend.Writes(kDevicePath).size(), 2U);
  EXPECT_EQ(clock.NowMs(), 101 * 50);
  EXPECT_EQ(port.LogCodes(), std::vector<unsigned>{LOG_UPGRADE_FAILED});
  EXPECT_TRUE(sums.str().empty());
  EXPECT_TRUE(link.transferEnded);
}

// A virtual clock that lets a test act on the transfer's own sleeps.
class SleepHookClock final : public Clock {
public:
  std::int64_t NowMs() override { return m_time.NowMs(); }
  void Sleep(Millis duration) override {
    // Time moves first, so the hook acts at the end of the sleep, before the transfer tests the
    // flag again. Sleeps are numbered from 1, and WaitUntil is not counted.
    m_time.Sleep(duration);
    if (onSleep) onSleep(++m_sleeps);
  }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::int64_t deadlineMs) override {
    m_time.WaitUntil(lock, cv, deadlineMs);
  }
  bool IsVirtual() const override { return true; }
  std::function<void(int sleeps)> onSleep;

private:
  VirtualClock m_time;
  int m_sleeps = 0;
};

TEST(PanelTransferWait, AcknowledgementSeenAtTheLastTestStillCounts) {
  // The start wait sleeps 101 times and tests the flag once more after the last sleep. A flag
  // raised in sleep 101 is still seen; a 102nd sleep would be too late.
  for (const int ackAtSleep : {101, 102}) {
    SleepHookClock clock;
    FakeHidBackend backend(clock);
    LinkedDevice device(backend, clock);
    ASSERT_TRUE(device.Channel().Open(kDevicePath));
    RecordingPort port;
    PanelTransferLink link;
    clock.onSleep = [&](int sleeps) {
      if (sleeps == ackAtSleep) link.ackReceived = true;
    };
    // Page headers are acknowledged at once, so only the start wait decides the result.
    backend.Device(kDevicePath).onWrite = [&](const OutputReport& report) {
      if (IsFrame(report, FRAME_PANEL_BLOCK)) link.ackReceived = true;
    };
    RunPanelTransfer(device, port, test::PatternImage(1), link, nullptr);
    EXPECT_EQ(port.LogCodes(), std::vector<unsigned>{ackAtSleep == 101 ? LOG_UPGRADE_DONE : LOG_UPGRADE_FAILED})
        << "acknowledged during sleep " << ackAtSleep;
  }
}

TEST(PanelTransferWait, DeviceThatLeavesDuringTheSettleEndsTheRunAsFailed) {
  SleepHookClock clock;
  FakeHidBackend backend(clock);
  LinkedDevice device(backend, clock);
  ASSERT_TRUE(device.Channel().Open(kDevicePath));
  device.Channel().BindRun();  // as the launch ties the run to the device
  RecordingPort port;
  PanelTransferLink link;
  backend.Device(kDevicePath).onWrite = [&](const OutputReport& report) {
    if (IsFrame(report, FRAME_PANEL_START) || IsFrame(report, FRAME_PANEL_BLOCK)) link.ackReceived = true;
  };
  // Every acknowledgement is there at once: the one sleep is the settle,
  // during which the window handles the device's removal.
  clock.onSleep = [&](int) { device.Channel().Close(); };
  RunPanelTransfer(device, port, test::PatternImage(2), link, nullptr);
  EXPECT_EQ(port.LogCodes(), std::vector<unsigned>{LOG_UPGRADE_FAILED});
  // 2 + 34 = 36 writes: both pages went out in full, but the closing preamble and the restart
  // order are missing. Pages that were all acknowledged do not make the run a success by
  // themselves.
  EXPECT_EQ(backend.Writes(kDevicePath).size(), 2U + 2 * 17) << "the restart order never went out";
}

TEST_F(PanelTransferAlone, MissingPageAcknowledgementEndsWithoutOrderNormal) {
  backend.Device(kDevicePath).onWrite = [this](const OutputReport& report) {
    if (IsFrame(report, FRAME_PANEL_START)) link.ackReceived = true;
  };
  RunPanelTransfer(device, port, test::PatternImage(3), link, &sums);
  // The first page is written completely before its acknowledgement is awaited; after the timeout
  // neither page two nor the restart order follows.
  EXPECT_EQ(backend.Writes(kDevicePath).size(), 2U + 17);
  EXPECT_EQ(port.LogCodes(), std::vector<unsigned>{LOG_UPGRADE_FAILED});
  EXPECT_EQ(port.LastPosition(), 1);
}

TEST_F(PanelTransferAlone, FailedWriteEndsTheTransfer) {
  int writes = 0;
  backend.Device(kDevicePath).onWrite = [&](const OutputReport& report) {
    if (IsFrame(report, FRAME_PANEL_START) || IsFrame(report, FRAME_PANEL_BLOCK)) link.ackReceived = true;
    // The tenth write is the last one recorded: preamble, start, header and seven raw reports. The
    // failure therefore falls in the middle of a page, where no acknowledgement is being awaited.
    if (++writes == 10) backend.Device(kDevicePath).writeStatus = HidWriteStatus::Failed;
  };
  RunPanelTransfer(device, port, test::PatternImage(3), link, nullptr);
  EXPECT_EQ(backend.Writes(kDevicePath).size(), 10U);
  EXPECT_EQ(port.LogCodes(), std::vector<unsigned>{LOG_UPGRADE_FAILED});
}

TEST_F(PanelTransferAlone, ImageThePageCountCannotDescribeIsNotSent) {
  AcknowledgeAfter(0);
  // The header holds the page number in one byte, so 256 pages are one more than the transfer
  // takes, and 0 pages leave nothing to send.
  for (const std::uint32_t pages : {256U, 0U}) {
    RunPanelTransfer(device, port, test::PatternImage(pages), link, nullptr);
    EXPECT_TRUE(backend.Writes(kDevicePath).empty()) << pages;
  }
  // One failure for each pass and no progress range, so the size is checked before the progress is
  // set up.
  EXPECT_EQ(port.Events(), (std::vector<PortEvent>{{PortEvent::Log, LOG_UPGRADE_FAILED, 0}, {PortEvent::Log, LOG_UPGRADE_FAILED, 0}}));
}

// Both workers on their own threads, as the launch runs them. Real clock:
// every wait here is a 50 ms read or poll, and TSan sees real interleavings.
class PanelTransferThreads : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(device.Channel().Open(kDevicePath)); }

  // A panel that acknowledges start and header frames with `type`, after
  // first sending one report the listener must drop.
  void Answer(std::uint8_t type) {
    backend.Device(kDevicePath).onWrite = [this, type](const OutputReport& report) {
      // Raw data, preambles and the restart order get no answer; a reply to them could be taken
      // for a later wait's acknowledgement.
      if (!IsFrame(report, FRAME_PANEL_START) && !IsFrame(report, FRAME_PANEL_BLOCK)) return;
      InputData noise = Acknowledgement(type);
      // Breaks the sum but keeps magic and type, so the listener has to check the sum to drop it.
      noise[63] ^= 0x40;
      backend.QueueRead(kDevicePath, {HidReadStatus::Report, noise});
      backend.QueueRead(kDevicePath, {HidReadStatus::Report, Acknowledgement(type)});
    };
  }

  void Run(const FirmwareImage& image) {
    std::thread transfer([&] { RunPanelTransfer(device, port, image, link, &sums); });
    std::thread listener([&] { RunPanelListener(device.Channel(), link); });
    // The threads use the image and the fixture by reference, so both are joined before Run
    // returns. The listener's join comes back only if the end of the transfer or a removal stops
    // it.
    transfer.join();
    listener.join();
  }

  FakeHidBackend backend{RealClock()};
  LinkedDevice device{backend, RealClock()};
  RecordingPort port;
  PanelTransferLink link;
  std::ostringstream sums;
};

TEST_F(PanelTransferThreads, ListenerCarriesEveryAcknowledgementToTheTransfer) {
  Answer(FRAME_PANEL_BLOCK_ACK);
  Run(test::PatternImage(3));
  EXPECT_EQ(port.LogCodes(), std::vector<unsigned>{LOG_UPGRADE_DONE});
  EXPECT_EQ(backend.Writes(kDevicePath).size(), 2U + 3 * 17 + 2);
}

TEST_F(PanelTransferThreads, EitherAcknowledgementTypeSatisfiesEveryWait) {
  // The start type answers the page headers here, and the test above uses the block type for the
  // start frame, so the two cover both mismatches.
  Answer(FRAME_PANEL_START_ACK);
  Run(test::PatternImage(2));
  EXPECT_EQ(port.LogCodes(), std::vector<unsigned>{LOG_UPGRADE_DONE});
}

TEST_F(PanelTransferThreads, RemovalDuringTheTransferEndsBothWorkers) {
  backend.Device(kDevicePath).onWrite = [this](const OutputReport& report) {
    if (IsFrame(report, FRAME_PANEL_START))
      backend.QueueRead(kDevicePath, {HidReadStatus::Report, Acknowledgement(FRAME_PANEL_START_ACK)});
    // The device goes at the first page header. The start was acknowledged before that, so the
    // removal hits a transfer that is already sending pages.
    if (IsFrame(report, FRAME_PANEL_BLOCK)) backend.Remove(kDevicePath);
  };
  Run(test::PatternImage(3));
  EXPECT_EQ(port.LogCodes(), std::vector<unsigned>{LOG_UPGRADE_FAILED});
}

TEST(PanelListener, StopsWhenTheDeviceIsGoneEvenIfTheTransferNeverEnds) {
  VirtualClock clock;
  FakeHidBackend backend(clock);
  HidDevice channel(backend, clock);
  ASSERT_TRUE(channel.Open(kDevicePath));
  PanelTransferLink link;
  backend.QueueRead(kDevicePath, {HidReadStatus::Report, Acknowledgement(FRAME_PANEL_START_ACK)});
  // The report queued above is still delivered although the device is marked gone, so the flag is
  // raised before the listener stops. transferEnded stays false, which leaves the removal as the
  // only way out.
  backend.Device(kDevicePath).gone = true;
  RunPanelListener(channel, link);
  EXPECT_TRUE(link.ackReceived);
}

TEST(PanelListener, ReadsThatFailAtOnceDoNotSpin) {
  VirtualClock clock;
  FakeHidBackend backend(clock);
  HidDevice channel(backend, clock);
  ASSERT_TRUE(channel.Open(kDevicePath));
  PanelTransferLink link;
  // Without a wait of their own these reads would turn the loop over with no time passing; a
  // listener on the real clock would then keep a processor busy.
  for (int i = 0; i < 10; ++i) backend.QueueRead(kDevicePath, {HidReadStatus::Nothing, {}, true});
  backend.QueueRead(kDevicePath, {HidReadStatus::Empty, {}});
  backend.Device(kDevicePath).gone = true;
  RunPanelListener(channel, link);
  // Each of the eleven reads gives its 50 ms wait back to the clock.
  EXPECT_EQ(clock.NowMs(), 11 * kReportReadWait.count());
}

TEST(PanelListener, StopsOnAClosedChannel) {
  VirtualClock clock;
  FakeHidBackend backend(clock);
  HidDevice channel(backend, clock);
  PanelTransferLink link;
  // The channel was not opened, so the listener has to return at once with the flag untouched; if
  // it kept looping, this call would hang the test.
  RunPanelListener(channel, link);
  EXPECT_FALSE(link.ackReceived);
}

}  // namespace
}  // namespace varlo
