// A station given a release, and a station recording each device on its own:
// emulated devices on virtual clocks of their own behind one backend.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "station/release_run.h"
#include "station/station.h"
#include "history/upgrade_history.h"
#include "app/window_recording.h"
#include "emulator/replay_device.h"
#include "platform/sha256.h"
#include "protocol/framing.h"
#include "protocol/recording/recording_reader.h"
#include "protocol/units.h"
#include "support/emulator_hub.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using test::EmulatorHub;

constexpr UnitVersion kOld = {1, 0, 0, 0, 0, 0};
// The release's version of each unit, by target.
constexpr std::array<UnitVersion, 4> kRelease = {{{4, 0, 0, 0, 0, 1}, {1, 2, 3, 4, 5, 6}, {2, 0, 0, 0, 0, 1},
                                                  {3, 0, 0, 0, 0, 1}}};

class TempFolder {
public:
  TempFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_path = fs::temp_directory_path() /
             (std::string("varlo-station-") + info->name() + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(m_path);
  }
  ~TempFolder() { fs::remove_all(m_path); }
  std::string operator/(const std::string& name) const { return (m_path / name).string(); }

private:
  fs::path m_path;
};

// The units the in-process releases carry. The control panel's transfer
// runs on two workers whose waits a virtual clock cannot keep in step, so
// its part of a release is left to the end-to-end scenarios on real time.
constexpr std::array<std::size_t, 3> kUnits = {1, 2, 3};

// A release of master, roll and yaw written to a file and checked as the
// front-ends check it.
std::shared_ptr<const ReleaseCheck> MakeRelease(const std::string& path) {
  Release release;
  release.name = "Spring";
  for (std::size_t target : kUnits) {
    ReleaseImage image;
    image.target = target;
    image.entry = std::string(kUnitNames[target]) + "/fw.bin";
    image.version = kRelease[target];
    const FirmwareImage pattern = test::PatternImage(test::kPages, {static_cast<std::uint32_t>(target + 7), 100});
    image.bytes.assign(pattern.bytes.begin(), pattern.bytes.end() - 100);
    image.sha256 = Sha256Hex(image.bytes);
    release.images.push_back(std::move(image));
  }
  EXPECT_EQ(WriteRelease(path, release), "");
  std::string error;
  std::optional<ReleaseCheck> check = CheckReleaseFile(path, error);
  EXPECT_TRUE(check && check->Accepted()) << error;
  return check ? std::make_shared<const ReleaseCheck>(std::move(*check)) : nullptr;
}

struct DeviceCase {
  const char* name;
  std::array<bool, 4> current;  // per target: already runs the release's version (the panel's is not used)
  int refuseErase;  // the first this many erases are refused
  StationState state;
  // Per unit of the release.
  std::map<std::string, UnitResult> results;
};

// Each device gets the release on its own: one whose units all run it is
// left alone, one with an older unit gets that unit only, one whose roll
// fails stops there with the rest untouched, and none of that reaches the
// others.
TEST(StationRelease, EachDeviceRunsTheReleaseOnItsOwnAndStopsAtItsFirstFailure) {
  const std::vector<DeviceCase> cases = {
      {"all current", {true, true, true, true}, 0, StationState::Done,
       {{"master", UnitResult::AlreadyCurrent}, {"roll", UnitResult::AlreadyCurrent},
        {"yaw", UnitResult::AlreadyCurrent}}},
      {"roll older", {true, true, false, true}, 0, StationState::Done,
       {{"master", UnitResult::AlreadyCurrent}, {"roll", UnitResult::Upgraded},
        {"yaw", UnitResult::AlreadyCurrent}}},
      // The master is current, so the roll's erase is the device's first.
      {"roll fails", {false, true, false, false}, 1000, StationState::Failed,
       {{"master", UnitResult::AlreadyCurrent}, {"roll", UnitResult::Failed}, {"yaw", UnitResult::NotStarted}}},
      {"all older", {false, false, false, false}, 0, StationState::Done,
       {{"master", UnitResult::Upgraded}, {"roll", UnitResult::Upgraded}, {"yaw", UnitResult::Upgraded}}},
  };
  TempFolder folder;
  const auto release = MakeRelease(folder / "spring.zip");
  ASSERT_TRUE(release);

  std::vector<EmulatorOptions> options = EmulatorHub::Plain(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (std::size_t target : kUnits) {
      options[i].Unit(UpgradeTargets[target]).version = cases[i].current[target] ? kRelease[target] : kOld;
      // The emulator reports the release's version once it runs the image.
      options[i].imageVersions[release->For(target)->imageSha256] = kRelease[target];
    }
    options[i].faults.refuseErase = cases[i].refuseErase;
  }
  EmulatorHub hub(options);
  StationOptions stationOptions = hub.Options(true);
  stationOptions.release = release;
  stationOptions.historyPath = HistoryPath(folder / "state");
  Station station(*hub.backend, hub.stationClock, std::move(stationOptions), {});
  EXPECT_EQ(station.Poll(), static_cast<int>(cases.size()));
  station.WaitUntilIdle();
  EXPECT_EQ(station.ImageSha256(), release->fileSha256);

  const std::vector<StationRecord> records = station.Snapshot();
  const std::vector<HistoryRecord> history = ReadHistory(HistoryPath(folder / "state"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const StationRecord* record = nullptr;
    for (const StationRecord& r : records)
      if (r.path == hub[i].path) record = &r;
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->state, cases[i].state) << record->result;
    // A failure says why in the unit's own words, not in the station's.
    if (record->state == StationState::Failed) {
      EXPECT_EQ(record->result.find(": roll: failed"), std::string::npos) << record->result;
    }
    EXPECT_FALSE(record->unitRunning.has_value());
    ASSERT_EQ(record->units.size(), kUnits.size());
    std::size_t recorded = 0;
    for (const UnitRow& row : record->units) {
      const std::string unit(kUnitNames[row.plan.target]);
      EXPECT_EQ(row.result, cases[i].results.at(unit)) << unit;
      const auto snapshot = hub[i].emulator->Snapshot();
      const auto* emulated = snapshot.Unit(UpgradeTargets[row.plan.target]);
      ASSERT_NE(emulated, nullptr) << unit;
      // Only the units it upgraded were written.
      if (row.result == UnitResult::Upgraded) {
        EXPECT_GT(emulated->pagesWritten, 0u) << unit;
      }
      if (row.result == UnitResult::AlreadyCurrent || row.result == UnitResult::NotStarted) {
        EXPECT_EQ(emulated->pagesWritten, 0u) << unit;
      }
      if (row.result == UnitResult::Upgraded) {
        EXPECT_TRUE(row.confirmed) << unit;
        EXPECT_EQ(row.after, kRelease[row.plan.target]) << unit;
      }
      recorded += row.result == UnitResult::Upgraded || row.result == UnitResult::Failed;
    }
    // One history record per unit upgraded or failed, naming the release.
    std::size_t found = 0;
    for (const HistoryRecord& h : history) {
      if (h.deviceIdentity != record->identity) continue;
      ++found;
      EXPECT_EQ(h.releaseName, "Spring");
      EXPECT_EQ(h.releaseSha256, release->fileSha256);
      EXPECT_EQ(h.program, "varlo-iap station");
    }
    EXPECT_EQ(found, recorded);
    for (const auto& v : hub[i].emulator->Snapshot().violations) ADD_FAILURE() << v.detail;
  }
}

// With force every unit is written, also the current ones.
TEST(StationRelease, ForceUpgradesTheUnitsThatAreAlreadyCurrent) {
  TempFolder folder;
  const auto release = MakeRelease(folder / "spring.zip");
  ASSERT_TRUE(release);
  std::vector<EmulatorOptions> options = EmulatorHub::Plain(1);
  for (std::size_t target : kUnits) {
    options[0].Unit(UpgradeTargets[target]).version = kRelease[target];
    options[0].imageVersions[release->For(target)->imageSha256] = kRelease[target];
  }
  EmulatorHub hub(options);
  StationOptions stationOptions = hub.Options(true);
  stationOptions.release = release;
  stationOptions.force = true;
  Station station(*hub.backend, hub.stationClock, std::move(stationOptions), {});
  station.Poll();
  station.WaitUntilIdle();
  const StationRecord record = station.Snapshot().at(0);
  EXPECT_EQ(record.state, StationState::Done) << record.result;
  for (const UnitRow& row : record.units) EXPECT_EQ(row.result, UnitResult::Upgraded) << row.plan.target;
}

// Each device's conversation goes to its own file, headed by that device,
// and holds every report of that device and no other's; a file replays.
TEST(StationRecording, EachDeviceIsRecordedInItsOwnFileThatReplays) {
  TempFolder folder;
  const std::string file = folder / "run.txt";
  EmulatorHub hub(EmulatorHub::Plain(2));
  StationOptions options = hub.Options(true);
  options.deviceBackend = RecordEachDevice(file, {"varlo-iap 0.1.0", {"varlo-iap", "upgrade"}}, {});
  std::map<std::string, int> ids;
  {
    Station station(*hub.backend, hub.stationClock, options, {});
    EXPECT_EQ(station.Poll(), 2);
    station.WaitUntilIdle();
    for (const StationRecord& r : station.Snapshot()) {
      EXPECT_EQ(r.state, StationState::Done) << r.result;
      ids[r.path] = r.id;
    }
  }
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(hub[i].path);
    const std::string own = RecordingFileForDevice(file, static_cast<std::size_t>(ids[hub[i].path]));
    recording::ReadResult read = recording::ReadRecordingFile(own);
    ASSERT_TRUE(read.recording) << read.error;
    const recording::Recording& recording = *read.recording;
    EXPECT_EQ(recording.Header("path"), hub[i].path);
    EXPECT_NE(recording.Header("device"), "unknown");
    EXPECT_EQ(recording.Header("identity"), "unit-" + std::to_string(i + 1));
    // Every report the device got is in its file, and nothing else.
    EXPECT_EQ(recording.hostReports, hub[i].emulator->Snapshot().hostReports);
    EXPECT_GT(recording.hostReports, test::kPages * kChunksPerPage);

    // The station run again against the recording reaches the same end.
    VirtualClock clock;
    ReplayDevice replay(clock, recording, {true, {}});
    EmulatedHidBackend backend(replay, hub[i].path);
    StationOptions again = hub.Options(true);
    again.clockFor = [&clock](const std::string&) -> Clock& { return clock; };
    Station replayed(backend, clock, std::move(again), {});
    EXPECT_EQ(replayed.Poll(), 1);
    replayed.WaitUntilIdle();
    const StationRecord record = replayed.Snapshot().at(0);
    EXPECT_EQ(record.state, StationState::Done) << record.result;
    EXPECT_EQ(replay.Report().outcome, ReplayReport::Outcome::Complete) << ReplayReportText(replay.Report());
  }
}

}  // namespace
}  // namespace varlo
