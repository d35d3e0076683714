// A station: every matching device attached to this computer upgraded with
// the same firmware at once, each by its own run. Toolkit-free; the
// command-line tool and the station window both drive it.
//
// Each device instance (one appearance of a device at a path) gets its own
// run: its own LinkedDevice, UpgradeLauncher and port, on its own thread.
// A run whose result is out lets go of all of it: only its row stays, so a
// station can serve a whole shift of devices in the same memory.
// Runs share nothing but the read-only image and the station's list, so a
// device that fails, hangs or goes away never touches another's run. A
// device that goes away ends its run at once as failed; a device that comes
// back is a new instance with a new run.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "station/release_run.h"
#include "upgrade/upgrade_phase.h"
#include "config/log_texts.h"
#include "upgrade/maintenance.h"
#include "platform/hid_backend.h"
#include "upgrade/firmware_image.h"

namespace varlo {

// A matching device as the station finds it: the path it is opened on, the
// location that names its slot for a person and for the records ("usb:1-1.4",
// "vdev:NAME"; the path where the system gives none), and whether a channel
// holds its claim.
struct StationDevice {
  std::string path;
  std::string location;
  bool claimed = false;
  std::string holder;  // who holds the claim, where the system can tell
};

// The matching devices the backend lists now, in its order, without opening
// any of them.
std::vector<StationDevice> ListStationDevices(HidBackend& backend, Clock& clock);

enum class StationState {
  Waiting,  // present (linking, or linked and not started)
  Running,  // its upgrade runs
  Done,     // upgraded in this station run (also: recognised as such on replug)
  Failed,   // its run ended without success, or it went away during it
};
const char* StationStateWord(StationState state);  // "waiting", "running", "done", "failed"

// One device run as the front-ends show it.
struct StationRecord {
  int id = 0;  // unique per device instance in this station, from 1
  std::string path;
  std::string location;
  std::string identity;  // untrusted text from the device: data, never markup
  StationState state = StationState::Waiting;
  bool linked = false;     // the probe passed and the main channel is open
  bool present = true;     // not yet gone
  bool started = false;    // its upgrade was launched
  bool repeat = false;     // Done without a run: upgraded earlier in this station run
  bool abandoned = false;  // left running when the station was stopped hard
  PhaseAt phase;
  unsigned percent = 0;
  std::int64_t elapsedMs = 0;  // of the upgrade, on the device's clock
  std::string result;          // one line: what the run came to, once it ended
  // Which guarantee was met, once it ended: a keyword of VerifiedKeyword (a
  // release's units each say their own in `units`).
  std::string verified;
  // Whether a single image's unit was then found running its application: a
  // keyword of RestartKeyword, once the upgrade succeeded; empty before, on
  // failure and for a release (its units say it by their versions).
  std::string restart;
  bool release = false;  // the run upgrades with a release, unit by unit
  // A release's units in upgrade order, as planned and then as they came
  // out; empty for a single image and until the versions were read.
  std::vector<UnitRow> units;
  std::optional<std::size_t> unitRunning;  // the target whose upgrade runs now
  std::array<std::optional<std::array<std::uint8_t, 6>>, 3> versions{};  // master, roll, yaw
  std::string startedAt;  // local time the instance appeared, "YYYYMMDD-HHMMSS"
};

enum class StationEventKind {
  Appeared,  // a new device instance; not yet linked
  Linked,    // probe passed: identity known
  Started,   // its upgrade was launched
  Progress,  // the percentage or the phase changed
  Log,       // a log line of its run (`text`, `color`)
  Ended,     // its state is Done or Failed for good
  Removed,   // it went away (after Ended when that was the cause)
  // A listed device that could not be opened (`text`: why, and when it is
  // tried again); one event per attempt, the attempts ever further apart.
  Unopenable,
};

struct StationEvent {
  StationEventKind kind = StationEventKind::Appeared;
  StationRecord record;  // the run as it stands after the event
  std::string text;      // Log: the line without timestamp and line end
  LogColor color = LogColor::Black;
};

struct StationOptions {
  int targetIndex = 1;
  FirmwareImage image;
  // When set, every device gets this accepted release instead of `image`:
  // each unit whose version differs (all with `force`), in the release's
  // order, stopping at the device's first failure.
  std::shared_ptr<const ReleaseCheck> release;
  bool force = false;
  // A device whose units run later versions than the release's is written
  // too; otherwise its run is refused before its first unit.
  bool allowOlder = false;
  TargetNames targetNames;
  // Launch every device as soon as it links; otherwise it waits for Start.
  bool upgradeOnPlug = false;
  // The text of a log code for a run whose device told `identity`.
  std::function<LogText(unsigned code, const std::string& identity)> logText;
  // The clock a device's run waits on; the station's own clock unless set
  // (tests give each emulated device its own virtual clock).
  std::function<Clock&(const std::string& path)> clockFor;
  // Where every started run is recorded (UserHistoryPath() for the user's
  // own history), and as which program; nowhere when empty.
  std::string historyPath;
  std::string program = "varlo-iap station";
  // Told once, from a run's thread, that the history could not be written;
  // the runs themselves stand.
  std::function<void(const std::string&)> historyProblem;
  // The backend a device's run talks through, made for the run numbered
  // `id` over the station's own, timed on the run's clock; the station's
  // own when unset. Front-ends
  // wrap it to record each device's conversation on its own.
  using DeviceBackend =
      std::function<std::unique_ptr<HidBackend>(HidBackend& shared, const StationDevice& device, int id, Clock& clock)>;
  DeviceBackend deviceBackend;
};

// A release run's unit, for a person: "roll (2 of 3)"; empty for a single
// image or when no unit runs.
std::string RunningUnitText(const StationRecord& record);
// A release run's units and how each came out, for a person:
// "master upgraded (confirmed), roll already current, yaw failed".
std::string ReleaseUnitsText(const StationRecord& record);

class StationRun;

// Adds a debug-trace line to the run of the calling thread (its own thread,
// or a worker of its upgrade once that has reported to the run); false when
// the thread belongs to no run. A front-end's trace sink asks this first.
bool RouteStationTrace(std::string_view line);

class Station {
public:
  // Called from any run's thread, never with a lock of the station held, one
  // event at a time per run; runs report concurrently.
  using Listener = std::function<void(const StationEvent&)>;

  // `backend` and `clock` must outlive the station. The station takes the
  // backend's removal handler.
  Station(HidBackend& backend, Clock& clock, StationOptions options, Listener listener);
  // Waits for every run's thread; a run abandoned by Abandon still ends
  // first (its device channel is closed, so it fails at its next exchange).
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // One look at the devices: a new one gets a run (linked, and launched when
  // upgrading on plug); one no longer listed is taken as gone. Returns the
  // number of new device instances.
  int Poll();

  // Launches every linked, waiting device; returns how many.
  int StartWaiting();
  void SetUpgradeOnPlug(bool on);
  bool UpgradeOnPlug() const;

  // No new device is taken any more; waiting devices let go of theirs.
  void StopTaking();

  // Linking or running runs remain.
  bool Busy() const;
  // Blocks until no run is linking or running.
  void WaitUntilIdle() const;

  // Marks every running run abandoned (failed) and cuts its device off.
  void Abandon();

  // Every run of this station so far, in order of appearance.
  std::vector<StationRecord> Snapshot() const;
  // The listed devices that cannot be opened now, each with why (the text
  // of its latest Unopenable event); the record's id is 0.
  std::vector<StationEvent> Unopenable() const;
  // A run's whole log (timestamped lines) and its debug trace, by id, until
  // its result is out and the next look at the devices lets it go.
  std::vector<std::string> RunLog(int id) const;
  std::vector<std::string> RunTrace(int id) const;

  const FirmwareImage& Image() const { return m_options.image; }
  // The release every device gets; null for a single image.
  const ReleaseCheck* Release() const { return m_options.release.get(); }
  int TargetIndex() const { return m_options.targetIndex; }
  // SHA-256 of the image as the unit's flash holds it (padded to pages); of
  // the release file for a release.
  const std::string& ImageSha256() const { return m_imageSha256; }

  // A device gone; any thread (the backend's removal handler calls it).
  void OnRemoved(const std::string& path);

private:
  friend class StationRun;

  // A listed device that is not opened (yet) after the attempt that ended
  // now, the attempts ever further apart; `reason` why.
  struct Unopened {
    StationDevice device;
    std::string reason;
    std::int64_t backOffMs = 0;
    std::int64_t retryAtMs = 0;
  };

  void Notify(const StationEvent& event);
  void RunEnded(StationRun& run);
  // Lets go of every run whose thread has ended; keeps the row of each
  // that linked.
  void Reap();
  // An attempt on `device` failed for `reason`: the next is put off, and
  // the event that says so told (or, Locked, returned with m_mutex held).
  void AttemptFailed(const StationDevice& device, const std::string& reason);
  StationEvent AttemptFailedLocked(const StationDevice& device, const std::string& reason);
  bool KnownLocked(const std::string& path) const;
  // The rows of let-go runs whose device is `gone` are no longer present;
  // the Removed events that say so are added to `events`.
  void ForgetEndedLocked(const std::function<bool(const std::string& path)>& gone, std::vector<StationEvent>& events);
  bool AlreadyDone(const std::string& location, const std::string& identity) const;
  void RememberDone(const std::string& location, const std::string& identity);
  bool TakingDevices() const;
  Clock& ClockFor(const std::string& path);

  // What the backend's removal handler reaches the station through: a
  // notice in flight finishes before the station goes, a later one finds
  // no station.
  struct RemovalGate {
    std::mutex mutex;
    Station* station = nullptr;
  };

  HidBackend& m_backend;
  Clock& m_clock;
  std::shared_ptr<RemovalGate> m_removalGate = std::make_shared<RemovalGate>();
  StationOptions m_options;
  Listener m_listener;
  std::string m_imageSha256;

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_idle;
  std::vector<std::shared_ptr<StationRun>> m_runs;  // instances not yet let go
  std::map<int, StationRecord> m_rows;              // the let-go runs that linked, by id
  // Let-go runs whose device is still listed: its path and row, so that it
  // is not taken again until it goes.
  std::vector<std::pair<std::string, int>> m_endedPresent;
  std::vector<Unopened> m_unopened;
  std::set<std::pair<std::string, std::string>> m_done;  // location, identity
  std::atomic<bool> m_historyProblemSaid{false};
  int m_nextId = 1;
  bool m_upgradeOnPlug = false;
  bool m_taking = true;
};

}  // namespace varlo
