// Whole upgrades of the master, roll and yaw units against the emulated
// device, on the virtual clock: clean runs, faults the protocol must repair,
// and the ends it must reach when it cannot.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/emulated_device.h"
#include "link/discovery.h"
#include "upgrade/link_events.h"
#include "support/images.h"
#include "upgrade/prepare.h"
#include "upgrade/sequence.h"

namespace varlo {
namespace {

constexpr std::int64_t kRunLimitMs = 600000;
constexpr std::array<std::uint8_t, 6> kNoApplication{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

using test::ViolationsText;

const char* NameOf(std::uint8_t target) {
  switch (target) {
    case kMasterAddress: return "Master";
    case kRollAddress: return "Roll";
    default: return "Yaw";
  }
}

// The shared emulated-device rig with the state of one upgrade run.
struct Rig : test::EmulatedDevice {
  explicit Rig(const EmulatorOptions& options) : EmulatedDevice(options) {}

  // The launch's part, then the worker's, on this thread.
  bool Upgrade(std::uint8_t target, const FirmwareImage& image) {
    prepared = PrepareUpgrade(target, image, port);
    start = clock.NowMs();
    const bool ok = RunUpgradeSequence(device, port, image, prepared, step);
    elapsedMs = clock.NowMs() - start;
    return ok;
  }

  std::vector<std::uint8_t> FlashPages(std::uint8_t target, std::uint32_t pages) const {
    auto flash = emulator.Flash(target);
    flash.resize(std::min<std::size_t>(flash.size(), pages * kPageSize));
    return flash;
  }

  PreparedUpgrade prepared;
  UpgradeStep step;
  std::int64_t start = 0;
  std::int64_t elapsedMs = 0;
};

// Everything a successful upgrade leaves behind.
void ExpectUpgraded(Rig& rig, std::uint8_t target, const FirmwareImage& image) {
  const std::uint32_t pages = image.PageCount();
  EXPECT_EQ(rig.FlashPages(target, pages), image.bytes);
  const auto record = rig.emulator.Snapshot();
  const UnitRecord* unit = record.Unit(target);
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(unit->runState, RunState::Application);
  EXPECT_EQ(unit->upgradesCompleted, 1u);
  EXPECT_EQ(rig.port.LogCodes(), std::vector<unsigned>{LOG_UPGRADE_DONE});
  EXPECT_EQ(rig.port.LastRange(), pages + 5);
  EXPECT_EQ(rig.port.LastPosition(), pages + 5);
  EXPECT_LE(rig.elapsedMs, kRunLimitMs);
  EXPECT_TRUE(record.violations.empty()) << ViolationsText(record);
}

void ExpectFailed(Rig& rig) {
  EXPECT_EQ(rig.port.LogCodes(), std::vector<unsigned>{LOG_UPGRADE_FAILED});
  EXPECT_EQ(rig.emulator.Snapshot().Requests("ORDER_NORMAL"), 0u);
}

// --- Clean runs -------------------------------------------------------

using CleanCase = std::tuple<std::uint8_t, std::uint32_t>;

class CleanUpgrade : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanUpgrade, LeavesThePaddedImageAndTheApplicationRunning) {
  const auto [target, pages] = GetParam();
  Rig rig({});
  const auto image = test::PatternImage(pages, {target});
  ASSERT_TRUE(rig.Upgrade(target, image));
  ExpectUpgraded(rig, target, image);
  const auto record = rig.emulator.Snapshot();
  EXPECT_EQ(record.Requests("ORDER_WRITE"), pages);
  EXPECT_EQ(record.Requests("ORDER_BLOCK_DATA"), pages * kChunksPerPage);
  EXPECT_EQ(record.Requests("ORDER_BOOTLOADER"), 1u);
  // Every unit was asked its version, not only the target.
  EXPECT_EQ(record.Requests("ORDER_VER_REQ_MASTER"), 1u);
  EXPECT_EQ(record.Requests("ORDER_VER_REQ_ROLL"), 1u);
  EXPECT_EQ(record.Requests("ORDER_VER_REQ_YAW"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Units, CleanUpgrade,
    ::testing::Combine(::testing::Values(kMasterAddress, kRollAddress, kYawAddress),
                       ::testing::Values(1u, 32u, 33u, 100u, 704u)),
    [](const ::testing::TestParamInfo<CleanCase>& p) {
      return std::string(NameOf(std::get<0>(p.param))) + std::to_string(std::get<1>(p.param)) + "Pages";
    });

TEST(Upgrade, PartialLastPageIsSentPadded) {
  Rig rig({});
  auto image = test::PatternImage(3);
  // A file of 2,500 bytes: the loader pads the rest of page 2 with 0xFF.
  std::fill(image.bytes.begin() + 2500, image.bytes.end(), 0xFF);
  ASSERT_TRUE(rig.Upgrade(kRollAddress, image));
  ExpectUpgraded(rig, kRollAddress, image);
}

TEST(Upgrade, UnitWithoutApplicationSkipsTheBootloaderRequest) {
  EmulatorOptions options;
  options.yaw.runState = RunState::Bootloader;
  options.yaw.version = kNoApplication;
  Rig rig(options);
  const auto image = test::PatternImage(5);
  ASSERT_TRUE(rig.Upgrade(kYawAddress, image));
  ExpectUpgraded(rig, kYawAddress, image);
  const auto record = rig.emulator.Snapshot();
  EXPECT_EQ(record.Requests("ORDER_BOOTLOADER"), 0u);
  EXPECT_EQ(record.Requests("ORDER_MODE_REQ"), 0u);
}

TEST(Upgrade, SameImageCanBeSentAgain) {
  Rig rig({});
  const auto image = test::PatternImage(40);
  ASSERT_TRUE(rig.Upgrade(kMasterAddress, image));
  rig.port.Clear();
  ASSERT_TRUE(rig.Upgrade(kMasterAddress, image));
  EXPECT_EQ(rig.FlashPages(kMasterAddress, 40), image.bytes);
  EXPECT_EQ(rig.emulator.Snapshot().Unit(kMasterAddress)->upgradesCompleted, 2u);
}

// --- Faults the protocol repairs ----------------------------------------

struct FaultCase {
  const char* name;
  std::uint32_t pages;
  std::function<void(EmulatorOptions&, std::uint8_t target)> setUp;
  std::function<void(const FaultCounts&)> check;  // the fault did happen
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

using FaultParam = std::tuple<std::uint8_t, FaultCase>;

class RepairedFault : public ::testing::TestWithParam<FaultParam> {};

TEST_P(RepairedFault, StillLeavesAByteIdenticalFlash) {
  const auto& [target, fault] = GetParam();
  EmulatorOptions options;
  options.faults.seed = 7u + target;
  fault.setUp(options, target);
  Rig rig(options);
  const auto image = test::PatternImage(fault.pages, {target});
  ASSERT_TRUE(rig.Upgrade(target, image)) << "after " << rig.elapsedMs << " ms";
  ExpectUpgraded(rig, target, image);
  fault.check(rig.emulator.Snapshot().faults);
}

std::vector<FaultCase> FaultCases() {
  return {
      {"TwentyPercentChunksLost", 100,
       [](EmulatorOptions& o, std::uint8_t) { o.faults.dropChunk = 0.2; },
       [](const FaultCounts& f) { EXPECT_GT(f.droppedChunks, 1000u); }},
      // Replies lost from the start: the unit is in its boot loader already,
      // so step 5, whose last wait has no time-out, is skipped.
      {"TenPercentRepliesLostInBootloader", 100,
       [](EmulatorOptions& o, std::uint8_t t) {
         o.Unit(t).runState = RunState::Bootloader;
         o.Unit(t).version = kNoApplication;
         o.faults.dropReply = 0.1;
       },
       [](const FaultCounts& f) { EXPECT_GT(f.droppedReplies, 20u); }},
      {"TenPercentRepliesLostAfterStep5", 100,
       [](EmulatorOptions& o, std::uint8_t) {
         o.faults.dropReply = 0.1;
         o.faults.dropReplyAfterRequest = "ORDER_FIRMWARE_INFO";
       },
       [](const FaultCounts& f) { EXPECT_GT(f.droppedReplies, 20u); }},
      {"BitmapsForAnotherPage", 33,
       [](EmulatorOptions& o, std::uint8_t) { o.faults.wrongPageBitmap = 0.2; },
       [](const FaultCounts& f) { EXPECT_GT(f.wrongPageBitmaps, 2u); }},
      {"RefusedErase", 8,
       [](EmulatorOptions& o, std::uint8_t) { o.faults.refuseErase = 1; },
       [](const FaultCounts& f) { EXPECT_EQ(f.refusedErases, 1u); }},
      // The fourth refusal is not answered by a new erase; the silence after it is.
      {"FourRefusedErases", 8,
       [](EmulatorOptions& o, std::uint8_t) { o.faults.refuseErase = 4; },
       [](const FaultCounts& f) { EXPECT_EQ(f.refusedErases, 4u); }},
      {"RefusedWrites", 8,
       [](EmulatorOptions& o, std::uint8_t) { o.faults.refuseWrite = 3; },
       [](const FaultCounts& f) { EXPECT_EQ(f.refusedWrites, 3u); }},
      {"StrayReportsAndBadSums", 33,
       [](EmulatorOptions& o, std::uint8_t) {
         o.faults.strayReport = 0.05;
         o.faults.corruptSum = 0.05;
         o.faults.dropReplyAfterRequest = "ORDER_FIRMWARE_INFO";
       },
       [](const FaultCounts& f) { EXPECT_GT(f.strayReports + f.corruptedSums, 2u); }},
      {"AllTogether", 33,
       [](EmulatorOptions& o, std::uint8_t) {
         o.faults.dropChunk = 0.2;
         o.faults.dropReply = 0.1;
         o.faults.dropReplyAfterRequest = "ORDER_ERASE";
         o.faults.wrongPageBitmap = 0.05;
         o.faults.refuseErase = 1;
         o.faults.refuseWrite = 2;
       },
       [](const FaultCounts& f) { EXPECT_GT(f.droppedChunks + f.droppedReplies, 100u); }},
  };
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RepairedFault,
    ::testing::Combine(::testing::Values(kMasterAddress, kRollAddress, kYawAddress),
                       ::testing::ValuesIn(FaultCases())),
    [](const ::testing::TestParamInfo<FaultParam>& p) {
      return std::string(NameOf(std::get<0>(p.param))) + std::get<1>(p.param).name;
    });

// --- Ends the run cannot avoid -------------------------------------------

TEST(Upgrade, LostModeReplyInStep5StallsUntilTheRunLimit) {
  // Step 5 waits for the boot-loader mode without a time-out of its own.
  EmulatorOptions options;
  options.faults.dropReply = 1.0;
  options.faults.dropReplyAfterRequest = "ORDER_MODE_REQ";
  Rig rig(options);
  EXPECT_FALSE(rig.Upgrade(kMasterAddress, test::PatternImage(4)));
  ExpectFailed(rig);
  EXPECT_GT(rig.elapsedMs, kRunLimitMs);
  EXPECT_LT(rig.elapsedMs, kRunLimitMs + 2000);
  const auto record = rig.emulator.Snapshot();
  EXPECT_EQ(record.Requests("ORDER_MODE_REQ"), 1u);
  EXPECT_EQ(record.Requests("ORDER_FIRMWARE_INFO"), 0u);
}

TEST(Upgrade, SilentUnitFailsJustAfterTheRunLimit) {
  for (std::uint8_t target : {kMasterAddress, kRollAddress, kYawAddress}) {
    SCOPED_TRACE(NameOf(target));
    EmulatorOptions options;
    options.faults.silentUnits = {target};
    Rig rig(options);
    EXPECT_FALSE(rig.Upgrade(target, test::PatternImage(2)));
    ExpectFailed(rig);
    EXPECT_GT(rig.elapsedMs, kRunLimitMs);
    EXPECT_LT(rig.elapsedMs, kRunLimitMs + 2000);
  }
}

TEST(Upgrade, UnitThatStopsAnsweringMidTransferFailsAtTheRunLimit) {
  EmulatorOptions options;
  options.faults.unplugAfterReports = 1500;  // well inside the page transfer
  Rig rig(options);
  const auto image = test::PatternImage(50);
  EXPECT_FALSE(rig.Upgrade(kRollAddress, image));
  ExpectFailed(rig);
  EXPECT_GT(rig.elapsedMs, kRunLimitMs);
  EXPECT_LT(rig.elapsedMs, kRunLimitMs + 2000);
}

// A run tied to its device, as the launch ties it, whose device leaves
// after report N, for every N of the run: whatever the run was doing (a
// pause, the erase's settle, a repair pass) it ends as failed within a
// second of the removal, not at its limit.
TEST(Upgrade, BoundRunEndsWithinASecondOfItsDevicesRemovalWhereverItIs) {
  constexpr std::int64_t kRemovalEndMs = 1000;
  EmulatorOptions options;
  options.faults.dropChunk = 0.05;  // repair passes too
  options.faults.refuseErase = 1;
  const auto image = test::PatternImage(2);
  std::uint64_t reports = 0;
  {
    Rig reference(options);
    ASSERT_TRUE(reference.Upgrade(kRollAddress, image));
    reports = reference.emulator.Snapshot().hostReports;
  }
  // The last report is the run's own last: a removal after it ends nothing.
  for (std::uint64_t n = 1; n < reports; ++n) {
    SCOPED_TRACE("device leaves after report " + std::to_string(n));
    options.faults.unplugAfterReports = n;
    Rig rig(options);
    std::int64_t removedAt = -1;
    // The window's removal handling.
    rig.device.RecordLink({kEmulatorDevicePath, ""}, "");
    rig.backend.SetRemovalHandler([&](const std::string& path) {
      removedAt = rig.clock.NowMs();
      HandleRemovalNotice(rig.device, rig.port, path);
    });
    rig.device.Channel().BindRun();
    EXPECT_FALSE(rig.Upgrade(kRollAddress, image));
    ASSERT_GE(removedAt, 0);
    EXPECT_LE(rig.clock.NowMs() - removedAt, kRemovalEndMs);
    EXPECT_EQ(rig.port.LogCodes(), (std::vector<unsigned>{LOG_DEVICE_REMOVED, LOG_UPGRADE_FAILED}));
    if (HasFailure()) break;
  }
}

TEST(Upgrade, MisplacedRepairChunkIsNeverReportedDone) {
  // A lost bare chunk lets the next one land in its place; the page then
  // differs from its announced CRC and is never written.
  EmulatorOptions options;
  options.faults.dropChunk = 0.2;
  options.faults.dropBareChunk = 1.0;
  Rig rig(options);
  EXPECT_FALSE(rig.Upgrade(kYawAddress, test::PatternImage(3)));
  ExpectFailed(rig);
  EXPECT_GT(rig.elapsedMs, kRunLimitMs);
}

struct UnverifiableCase {
  std::uint32_t pages;
  std::uint64_t checksSent;
};
void PrintTo(const UnverifiableCase& c, std::ostream* os) { *os << c.pages << " pages"; }

class UnverifiableImage : public ::testing::TestWithParam<UnverifiableCase> {};

TEST_P(UnverifiableImage, EndsInFailureAfterElevenFailedChecks) {
  // Up to 736 pages the CRC check goes out but its reply cannot carry the
  // result byte; beyond, the check does not fit a packet at all. Either way
  // the written flash can never be confirmed.
  Rig rig({});
  const auto image = test::PatternImage(GetParam().pages);
  EXPECT_FALSE(rig.Upgrade(kMasterAddress, image));
  ExpectFailed(rig);
  EXPECT_LT(rig.elapsedMs, kRunLimitMs);  // ended by the failed checks
  const auto record = rig.emulator.Snapshot();
  EXPECT_EQ(record.Requests("ORDER_CRC_CHECK"), GetParam().checksSent);
  EXPECT_EQ(record.Requests("ORDER_WRITE"), GetParam().pages);
  EXPECT_EQ(record.Unit(kMasterAddress)->upgradesCompleted, 0u);
  EXPECT_TRUE(record.violations.empty()) << ViolationsText(record);
}

INSTANTIATE_TEST_SUITE_P(Pages, UnverifiableImage,
                         ::testing::Values(UnverifiableCase{705, 5}, UnverifiableCase{736, 5},
                                           UnverifiableCase{737, 0}, UnverifiableCase{1024, 0}));

// --- The worker on its own thread ----------------------------------------

TEST(UpgradeThreads, WorkerRunsBesideTheWindowThread) {
  Rig rig({});
  const auto image = test::PatternImage(40);
  rig.prepared = PrepareUpgrade(kRollAddress, image, rig.port);
  rig.step.value = Step::PanelUpdateMode;
  std::atomic<bool> ended{false};
  std::thread worker([&] {
    RunUpgradeSequence(rig.device, rig.port, image, rig.prepared, rig.step);
    ended = true;
  });
  // The window thread meanwhile reads what the worker shares with it.
  while (!ended.load()) {
    (void)rig.step.value.load();
    (void)rig.port.LastPosition();
    std::this_thread::yield();
  }
  worker.join();
  EXPECT_EQ(rig.port.LogCodes(), std::vector<unsigned>{LOG_UPGRADE_DONE});
  EXPECT_EQ(rig.FlashPages(kRollAddress, 40), image.bytes);
}

}  // namespace
}  // namespace varlo
