// The station: several emulated devices behind one composite backend, each
// on a virtual clock of its own, upgraded at once by one station.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "station/station.h"
#include "history/upgrade_history.h"
#include "protocol/units.h"
#include "support/emulator_hub.h"

namespace varlo {
namespace {

using test::EmulatorHub;

// Every event, by run id, for what the front-ends would have been told.
class Events {
public:
  Station::Listener Listener() {
    return [this](const StationEvent& event) {
      std::lock_guard guard(m_mutex);
      m_events[event.record.id].push_back(event);
      m_changed.notify_all();
    };
  }
  // Blocks until `count` events of `kind` have come, from any runs.
  void WaitFor(StationEventKind kind, int count) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] {
      int n = 0;
      for (const auto& [id, events] : m_events)
        for (const auto& e : events) n += e.kind == kind;
      return n >= count;
    });
  }
  int Count(int id, StationEventKind kind) {
    std::lock_guard guard(m_mutex);
    int n = 0;
    for (const auto& e : m_events[id]) n += e.kind == kind;
    return n;
  }
  int RedLines(int id) {
    std::lock_guard guard(m_mutex);
    int n = 0;
    for (const auto& e : m_events[id]) n += e.kind == StationEventKind::Log && e.color == LogColor::Red;
    return n;
  }

private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<int, std::vector<StationEvent>> m_events;
};

const StationRecord* ByPath(const std::vector<StationRecord>& records, const std::string& path) {
  const StationRecord* found = nullptr;
  for (const auto& r : records)
    if (r.path == path) found = &r;  // the latest instance
  return found;
}

TEST(Station, OneFailingDeviceLeavesTheOthersUpgraded) {
  // Device 2's master never answers; device 4 is pulled out mid-run.
  auto options = EmulatorHub::Plain(5);
  options[1].faults.silentUnits.insert(kMasterAddress);
  options[3].faults.unplugAfterReports = 400;
  EmulatorHub hub(options);
  Events events;
  Station station(*hub.backend, hub.stationClock, hub.Options(true), events.Listener());

  EXPECT_EQ(station.Poll(), 5);
  station.WaitUntilIdle();

  const auto records = station.Snapshot();
  ASSERT_EQ(records.size(), 5u);
  for (std::size_t i : {0u, 2u, 4u}) {
    const StationRecord& r = *ByPath(records, hub[i].path);
    EXPECT_EQ(r.state, StationState::Done) << r.path << ": " << r.result;
    EXPECT_EQ(r.identity, "unit-" + std::to_string(i + 1));
    EXPECT_EQ(r.verified, "flash-crc");
    EXPECT_EQ(r.percent, 100u);
    EXPECT_GT(r.elapsedMs, 0);
    EXPECT_TRUE(r.versions[0].has_value());
    EXPECT_EQ(hub.FlashSha(i), station.ImageSha256());
    EXPECT_EQ(hub.Completed(i), 1u);
    EXPECT_EQ(events.RedLines(r.id), 0);
    EXPECT_EQ(events.Count(r.id, StationEventKind::Ended), 1);
    EXPECT_TRUE(hub[i].emulator->Snapshot().violations.empty());
  }
  const StationRecord& silent = *ByPath(records, hub[1].path);
  EXPECT_EQ(silent.state, StationState::Failed);
  EXPECT_EQ(silent.result, "failed: Master Not in BOOT state");
  EXPECT_EQ(hub.Completed(1), 0u);

  const StationRecord& pulled = *ByPath(records, hub[3].path);
  EXPECT_EQ(pulled.state, StationState::Failed);
  EXPECT_EQ(pulled.result, "failed: the device went away");
  EXPECT_FALSE(pulled.present);
  EXPECT_EQ(events.Count(pulled.id, StationEventKind::Ended), 1);
  EXPECT_EQ(hub.Completed(3), 0u);
}

// After a single image's upgrade the station asks the unit whether it runs
// its application, as the tool does; an unconfirmed restart is no failure,
// and a failed run is not asked.
TEST(Station, AsksWhetherTheUpgradedUnitRestarted) {
  struct Case {
    const char* name;
    void (*fault)(EmulatorOptions&);
    StationState state;
    const char* verified;
    const char* restart;
  };
  const Case cases[] = {
      {"runs its application", [](EmulatorOptions&) {}, StationState::Done, "flash-crc", "confirmed"},
      {"stays in its boot loader",
       [](EmulatorOptions& o) { o.faults.bootLoaderAfterRestart.insert(kMasterAddress); }, StationState::Done,
       "flash-crc", "not-confirmed"},
      {"silent while it restarts",
       [](EmulatorOptions& o) {
         // Already in its boot loader with no application: only the restart
         // after the upgrade is slow.
         o.master.runState = RunState::Bootloader;
         o.master.version.fill(0xFF);
         o.timing.restartTime = Millis{60'000};
       },
       StationState::Done, "flash-crc", "not-confirmed"},
      {"failed run", [](EmulatorOptions& o) { o.faults.silentUnits.insert(kMasterAddress); },
       StationState::Failed, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = EmulatorHub::Plain(1);
    c.fault(options[0]);
    EmulatorHub hub(options);
    Events events;
    Station station(*hub.backend, hub.stationClock, hub.Options(true), events.Listener());
    EXPECT_EQ(station.Poll(), 1);
    station.WaitUntilIdle();

    const auto records = station.Snapshot();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].state, c.state) << records[0].result;
    EXPECT_EQ(records[0].verified, c.verified);
    EXPECT_EQ(records[0].restart, c.restart);
    EXPECT_EQ(events.Count(records[0].id, StationEventKind::Ended), 1);
    EXPECT_TRUE(hub[0].emulator->Snapshot().violations.empty());
  }
}

// Every run that started leaves one history record, done or not; a launch
// the device refused wrote nothing and leaves none.
TEST(Station, EveryStartedRunLeavesOneHistoryRecord) {
  auto options = EmulatorHub::Plain(4);
  options[1].faults.silentUnits.insert(kMasterAddress);
  options[3].faults.unplugAfterReports = 400;
  EmulatorHub hub(options);
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("varlo-station-history-" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::remove_all(folder);
  StationOptions stationOptions = hub.Options(true);
  stationOptions.historyPath = HistoryPath(folder.string());
  Station station(*hub.backend, hub.stationClock, std::move(stationOptions), {});
  EXPECT_EQ(station.Poll(), 4);
  station.WaitUntilIdle();

  const std::vector<HistoryRecord> history = ReadHistory(HistoryPath(folder.string()));
  std::filesystem::remove_all(folder);
  ASSERT_EQ(history.size(), 3u);
  std::map<std::string, const HistoryRecord*> byIdentity;
  for (const HistoryRecord& r : history) byIdentity[r.deviceIdentity] = &r;
  for (const char* done : {"unit-1", "unit-3"}) {
    ASSERT_TRUE(byIdentity.count(done)) << done;
    const HistoryRecord& r = *byIdentity[done];
    EXPECT_EQ(r.program, "varlo-iap station");
    EXPECT_EQ(r.unit, "master");
    EXPECT_EQ(r.outcome, "done");
    EXPECT_EQ(r.verified, std::vector<std::string>{"flash-crc"});
    EXPECT_EQ(r.imageSha256.size(), 64u);
    EXPECT_FALSE(r.deviceLocation.empty());
    EXPECT_FALSE(r.versionsBefore.empty());
  }
  ASSERT_TRUE(byIdentity.count("unit-4"));
  EXPECT_EQ(byIdentity["unit-4"]->outcome, "failed");
  EXPECT_TRUE(byIdentity["unit-4"]->verified.empty());
  EXPECT_FALSE(byIdentity.count("unit-2"));
}

TEST(Station, WaitsForStartUnlessUpgradingOnPlug) {
  EmulatorHub hub(EmulatorHub::Plain(2));
  Events events;
  Station station(*hub.backend, hub.stationClock, hub.Options(false), events.Listener());
  station.Poll();
  // Linked and waiting: nothing written until started.
  events.WaitFor(StationEventKind::Linked, 2);
  EXPECT_EQ(hub.Completed(0) + hub.Completed(1), 0u);
  for (const auto& r : station.Snapshot()) EXPECT_EQ(r.state, StationState::Waiting);
  EXPECT_EQ(station.StartWaiting(), 2);
  station.WaitUntilIdle();
  for (const auto& r : station.Snapshot()) EXPECT_EQ(r.state, StationState::Done) << r.result;
  EXPECT_EQ(station.StartWaiting(), 0);
}

TEST(Station, LoopUpgradesArrivalsAndRecognisesDoneDevicesOnReplug) {
  auto options = EmulatorHub::Plain(4);
  options[3].answerIdentity = false;  // a device that tells no identity
  EmulatorHub hub(options);
  hub[2].backend->Unplug();
  hub[3].backend->Unplug();
  Events events;
  Station station(*hub.backend, hub.stationClock, hub.Options(true), events.Listener());

  EXPECT_EQ(station.Poll(), 2);
  station.WaitUntilIdle();
  EXPECT_EQ(hub.Completed(0), 1u);
  EXPECT_EQ(hub.Completed(1), 1u);

  // A device arrives, another leaves; nothing happens to the one that left.
  hub[2].backend->Replug();
  hub[1].backend->Unplug();
  EXPECT_EQ(station.Poll(), 1);
  station.WaitUntilIdle();
  EXPECT_EQ(hub.Completed(2), 1u);
  const auto afterLeaving = station.Snapshot();
  EXPECT_EQ(ByPath(afterLeaving, hub[1].path)->state, StationState::Done);
  EXPECT_FALSE(ByPath(afterLeaving, hub[1].path)->present);

  // The done device comes back: shown as done, not upgraded again.
  hub[1].backend->Replug();
  EXPECT_EQ(station.Poll(), 1);
  station.WaitUntilIdle();
  const auto afterReplug = station.Snapshot();
  const StationRecord& again = *ByPath(afterReplug, hub[1].path);
  EXPECT_EQ(again.state, StationState::Done);
  EXPECT_TRUE(again.repeat);
  EXPECT_FALSE(again.started);
  EXPECT_EQ(again.result, "already upgraded in this station run");
  EXPECT_EQ(hub.Completed(1), 1u);

  // Without an identity a replugged device cannot be told from a new one in
  // its slot: it is upgraded again.
  hub[3].backend->Replug();
  station.Poll();
  station.WaitUntilIdle();
  hub[3].backend->Unplug();
  hub[3].backend->Replug();
  station.Poll();
  station.WaitUntilIdle();
  EXPECT_EQ(hub.Completed(3), 2u);
  EXPECT_EQ(station.Snapshot().size(), 6u);  // one run per device instance
  EXPECT_EQ(station.Poll(), 0);  // nothing new: present devices keep their runs
}

// The hub's devices as a user's system may show them: one of them listed
// but refused at every open, or held by another program's claim.
class RefusingBackend final : public HidBackend {
public:
  RefusingBackend(HidBackend& inner, std::string path) : m_inner(inner), m_path(std::move(path)) {}
  std::vector<HidInterfaceInfo> Enumerate() override { return m_inner.Enumerate(); }
  HidOpenResult Open(const std::string& path, HidHandles& handles) override {
    if (path == m_path) {
      ++opens;
      if (refuse) return HidOpenResult::Fail(HidOpenStatus::AccessDenied, std::make_error_code(std::errc::permission_denied));
    }
    return m_inner.Open(path, handles);
  }
  HidClaim QueryClaim(const std::string& path) override {
    if (path == m_path && held) return {true, "pid 4711 (flasher)"};
    return m_inner.QueryClaim(path);
  }
  void SetRemovalHandler(std::function<void(const std::string& path)> handler) override {
    m_inner.SetRemovalHandler(std::move(handler));
  }

  std::atomic<int> opens{0};
  std::atomic<bool> refuse{true};
  std::atomic<bool> held{false};

private:
  HidBackend& m_inner;
  std::string m_path;
};

// Counts the per-run backends alive: a run that ended must not keep its own.
class CountedBackend final : public HidBackend {
public:
  CountedBackend(HidBackend& inner, std::atomic<int>& alive) : m_inner(inner), m_alive(alive) { ++m_alive; }
  ~CountedBackend() override { --m_alive; }
  std::vector<HidInterfaceInfo> Enumerate() override { return m_inner.Enumerate(); }
  HidOpenResult Open(const std::string& path, HidHandles& handles) override { return m_inner.Open(path, handles); }
  HidClaim QueryClaim(const std::string& path) override { return m_inner.QueryClaim(path); }
  void SetRemovalHandler(std::function<void(const std::string& path)>) override {}

private:
  HidBackend& m_inner;
  std::atomic<int>& m_alive;
};

std::vector<StationEvent> OfKind(const std::vector<StationEvent>& events, StationEventKind kind) {
  std::vector<StationEvent> found;
  for (const StationEvent& e : events)
    if (e.kind == kind) found.push_back(e);
  return found;
}

// A shift in small: one slot, a device plugged, upgraded and pulled again
// and again. Every ended run lets go of its own backend (and with it its
// recording), its log and its trace; only its row stays.
TEST(Station, EndedRunsLetGoOfAllButTheirRow) {
  auto options = EmulatorHub::Plain(1);
  options[0].answerIdentity = false;  // each plug-in is upgraded again
  EmulatorHub hub(options);
  std::atomic<int> alive{0};
  StationOptions stationOptions = hub.Options(true);
  stationOptions.deviceBackend = [&alive](HidBackend& shared, const StationDevice&, int, Clock&) {
    return std::make_unique<CountedBackend>(shared, alive);
  };
  Station station(*hub.backend, hub.stationClock, std::move(stationOptions), {});
  constexpr int kPlugIns = 12;
  for (int i = 0; i < kPlugIns; ++i) {
    if (i > 0) {
      hub[0].backend->Unplug();
      hub[0].backend->Replug();
    }
    EXPECT_EQ(station.Poll(), 1);
    station.WaitUntilIdle();
    EXPECT_FALSE(station.RunLog(i + 1).empty());  // until the next look
  }
  station.Poll();
  EXPECT_EQ(alive.load(), 0);
  EXPECT_EQ(hub.Completed(0), static_cast<std::uint64_t>(kPlugIns));
  const auto records = station.Snapshot();
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kPlugIns));
  for (int i = 0; i < kPlugIns; ++i) {
    EXPECT_EQ(records[i].id, i + 1);
    EXPECT_EQ(records[i].state, StationState::Done) << records[i].result;
    EXPECT_TRUE(station.RunLog(i + 1).empty());
    EXPECT_TRUE(station.RunTrace(i + 1).empty());
  }
  // The last one is still plugged in: kept as its row, not taken again.
  EXPECT_TRUE(records.back().present);
  EXPECT_EQ(station.Poll(), 0);
  hub[0].backend->Unplug();
  station.Poll();
  EXPECT_FALSE(station.Snapshot().back().present);
}

// A listed device this user may not open is said with the system's reason,
// tried again ever later (one attempt at a time, never in a tight loop) and
// never taken for a device that went away; once it opens it is upgraded.
TEST(Station, UnopenableDeviceIsToldAndTriedAgainLater) {
  EmulatorHub hub(EmulatorHub::Plain(2));
  RefusingBackend backend(*hub.backend, hub[1].path);
  Events events;
  std::mutex mutex;
  std::vector<StationEvent> told;
  auto forward = events.Listener();
  Station station(backend, hub.stationClock, hub.Options(true), [&](const StationEvent& event) {
    forward(event);
    std::lock_guard guard(mutex);
    if (event.record.path == hub[1].path) told.push_back(event);
  });
  const auto look = [&] {
    station.Poll();
    station.WaitUntilIdle();
    station.Poll();  // lets the ended attempt go and tells its outcome
  };

  look();
  EXPECT_EQ(hub.Completed(0), 1u);
  EXPECT_EQ(backend.opens.load(), 1);
  // 1 s, then twice as long each time up to half a minute.
  const int waits[] = {1, 2, 4, 8, 16, 30, 30};
  for (int seconds : waits) {
    std::vector<StationEvent> said;
    {
      std::lock_guard guard(mutex);
      said = OfKind(told, StationEventKind::Unopenable);
    }
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back().text, "cannot be opened: this user may not open it (" +
                                    std::make_error_code(std::errc::permission_denied).message() +
                                    "); trying again in " + std::to_string(seconds) + " s");
    const int opens = backend.opens.load();
    hub.stationClock.Advance(Millis{seconds * 1000 - 1});
    look();
    EXPECT_EQ(backend.opens.load(), opens) << "tried again before " << seconds << " s";
    hub.stationClock.Advance(Millis{1});
    look();
    EXPECT_EQ(backend.opens.load(), opens + 1);
  }
  ASSERT_EQ(station.Unopenable().size(), 1u);
  EXPECT_EQ(station.Unopenable()[0].record.path, hub[1].path);
  {
    std::lock_guard guard(mutex);
    EXPECT_EQ(OfKind(told, StationEventKind::Unopenable).size(), std::size(waits) + 1);
    EXPECT_TRUE(OfKind(told, StationEventKind::Removed).empty());
    EXPECT_EQ(OfKind(told, StationEventKind::Appeared).size(), 1u);  // once, not per attempt
    told.clear();
  }
  for (const StationRecord& r : station.Snapshot()) EXPECT_NE(r.path, hub[1].path);

  // Held by another program: said from its claim, without opening it.
  backend.held = true;
  hub.stationClock.Advance(Millis{30'000});
  const int opens = backend.opens.load();
  look();
  EXPECT_EQ(backend.opens.load(), opens);
  {
    std::lock_guard guard(mutex);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].text, "cannot be opened: it is in use by pid 4711 (flasher); trying again in 30 s");
  }

  // Let go by the other program and opened at the next attempt.
  backend.held = false;
  backend.refuse = false;
  hub.stationClock.Advance(Millis{30'000});
  look();
  EXPECT_EQ(hub.Completed(1), 1u);
  EXPECT_TRUE(station.Unopenable().empty());
  ASSERT_NE(ByPath(station.Snapshot(), hub[1].path), nullptr);
  EXPECT_EQ(ByPath(station.Snapshot(), hub[1].path)->state, StationState::Done);
}

TEST(Station, StoppingLetsRunsFinishAndAbandoningCutsThemOff) {
  EmulatorHub hub(EmulatorHub::Plain(2));
  // Device 1's worker is held inside its progress report until released.
  std::mutex mutex;
  std::condition_variable released;
  bool holding = false, release = false;
  Events events;
  auto forward = events.Listener();
  Station station(*hub.backend, hub.stationClock, hub.Options(true), [&](const StationEvent& event) {
    forward(event);
    if (event.record.path != hub[0].path || event.kind != StationEventKind::Progress || event.record.percent < 40)
      return;
    std::unique_lock lock(mutex);
    if (release) return;
    holding = true;
    released.notify_all();
    released.wait(lock, [&] { return release; });
  });
  station.Poll();
  {
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return holding; });
  }
  // The first Ctrl-C: no new device is taken, running ones go on.
  station.StopTaking();
  hub[1].backend->Unplug();
  hub[1].backend->Replug();
  EXPECT_EQ(station.Poll(), 0);

  // The second: the held run is abandoned and its device cut off. Its
  // worker is held inside a report, so the abandonment's own report waits
  // for the release.
  auto abandoning = std::async(std::launch::async, [&] { station.Abandon(); });
  while (!ByPath(station.Snapshot(), hub[0].path)->abandoned)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    std::lock_guard lock(mutex);
    release = true;
    released.notify_all();
  }
  abandoning.get();
  station.WaitUntilIdle();
  const auto afterAbandon = station.Snapshot();
  const StationRecord& cut = *ByPath(afterAbandon, hub[0].path);
  EXPECT_EQ(cut.state, StationState::Failed);
  EXPECT_EQ(cut.result, "abandoned: the station was stopped during the run");
  EXPECT_EQ(hub.Completed(0), 0u);
  EXPECT_EQ(events.Count(cut.id, StationEventKind::Ended), 1);
}

}  // namespace
}  // namespace varlo
