// The in-process backend under a writer and a reader thread at once, on the
// real clock, as the control-panel transfer uses the channel.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "emulator/device_emulator.h"
#include "emulator/emulated_hid_backend.h"
#include "link/channel.h"
#include "support/emulated_device.h"
#include "support/scripted_host.h"

namespace varlo::test {
namespace {

// Upper limit in real milliseconds for the polled wait on acknowledgements; the count normally
// arrives far sooner and ends the wait.
constexpr Millis kAckWait{5000};

// Byte 0 stays zero, so the frame proper starts at byte 1 and `body` at byte 4. The sum goes in
// last because it has to cover the type and body already in place.
OutputReport Frame(std::uint8_t type, std::span<const std::uint8_t> body = {}) {
  OutputReport report{};
  report[1] = kFrameMagic0;
  report[2] = kFrameMagic1;
  report[3] = type;
  std::copy(body.begin(), body.end(), report.begin() + 4);
  StoreReportSum(std::span<std::uint8_t, kInputDataSize>(report.data() + 1, kInputDataSize));
  return report;
}

TEST(EmulatorThreads, PanelTransferWithASeparateListener) {
  EmulatorOptions options;
  options.panel.runState = RunState::Bootloader;
  options.timing.eraseTime = Millis{20};
  EmulatedDevice rig(RealClock(), options);
  const Bytes image = MakeImage(4, 9);

  std::atomic<int> acks{0};
  std::atomic<bool> done{false};
  // Input data has no leading byte 0 as output reports do, so the magic sits at index 0 and the
  // type at index 2. Only start and block acknowledgements are counted; a length of -1 means the
  // device is gone and ends the loop.
  std::thread listener([&] {
    InputData data{};
    while (!done.load()) {
      int length = 0;
      rig.device.Channel().ReadReport(data, length);
      if (length == static_cast<int>(kInputDataSize) && data[0] == kFrameMagic0 &&
          (data[2] == FRAME_PANEL_START_ACK || data[2] == FRAME_PANEL_BLOCK_ACK))
        acks.fetch_add(1);
      if (length == -1) break;
    }
  });

  // `count` is a running total since the start of the test, not a number of new acknowledgements.
  // The total is loaded once more after the loop, so one that arrives right at the deadline still
  // counts.
  const auto awaitAcks = [&](int count) {
    const std::int64_t deadline = RealClock().NowMs() + kAckWait.count();
    while (acks.load() < count && RealClock().NowMs() < deadline) RealClock().Sleep(Millis{5});
    return acks.load() >= count;
  };

  ASSERT_TRUE(rig.device.Channel().WriteReport(PreambleReport()));
  ASSERT_TRUE(rig.device.Channel().WriteReport(Frame(FRAME_PANEL_START)));
  ASSERT_TRUE(awaitAcks(1));
  for (std::size_t b = 0; b < 4; ++b) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < kPageSize; ++i) sum += image[b * kPageSize + i];
    // The block number comes first, then the page's byte sum with the high byte leading: a sum of
    // 0x00012345 goes out as 00 01 23 45.
    const std::uint8_t body[] = {static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(sum >> 24),
                                 static_cast<std::uint8_t>(sum >> 16), static_cast<std::uint8_t>(sum >> 8),
                                 static_cast<std::uint8_t>(sum)};
    ASSERT_TRUE(rig.device.Channel().WriteReport(Frame(FRAME_PANEL_BLOCK, body)));
    // A block's data follows as 16 reports of 64 bytes, 1024 in all, with no magic, type or sum of
    // their own.
    for (std::size_t r = 0; r < 16; ++r) {
      OutputReport raw{};
      std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(b * kPageSize + r * 64), 64, raw.begin() + 1);
      ASSERT_TRUE(rig.device.Channel().WriteReport(raw));
    }
    // The start acknowledgement was the first, so block 0 waits for a total of 2 and block 3 for
    // 5.
    ASSERT_TRUE(awaitAcks(static_cast<int>(b) + 2));
  }
  ASSERT_TRUE(SendPacket(rig.device.Channel(), OrderNormal(kPanelAddress).Packet()));
  done.store(true);
  listener.join();

  const auto record = rig.emulator.Snapshot();
  EXPECT_TRUE(record.violations.empty()) << ViolationsText(record);
  EXPECT_EQ(record.Unit(kPanelAddress)->image, image);
  EXPECT_EQ(record.Unit(kPanelAddress)->upgradesCompleted, 1u);
}

TEST(EmulatorThreads, CloseFromAnotherThreadEndsAPendingRead) {
  EmulatedDevice rig(RealClock());
  std::atomic<bool> finished{false};
  // The loop is bounded by both the read count and IsOpen, so the reader finishes once the channel
  // is closed.
  std::thread reader([&] {
    InputData data{};
    int length = 0;
    // Nothing is queued: only the close can end these reads early.
    for (int i = 0; i < 200 && rig.device.Channel().IsOpen(); ++i) rig.device.Channel().ReadReport(data, length);
    finished.store(true);
  });
  // Gives the reader time to be inside a read before the close comes from this thread.
  RealClock().Sleep(Millis{20});
  rig.device.Channel().Close();
  reader.join();
  EXPECT_TRUE(finished.load());
}

TEST(EmulatorThreads, UnplugWakesAReaderWithGone) {
  EmulatedDevice rig(RealClock());
  std::atomic<int> outLength{0};
  // The length -1 is the sole way out of this loop, so the join below returns only when the unplug
  // has reached the reader.
  std::thread reader([&] {
    InputData data{};
    int length = 0;
    while (length != -1) rig.device.Channel().ReadReport(data, length);
    outLength.store(length);
  });
  RealClock().Sleep(Millis{20});
  rig.backend.Unplug();
  reader.join();
  EXPECT_EQ(outLength.load(), -1);
}

}  // namespace
}  // namespace varlo::test
