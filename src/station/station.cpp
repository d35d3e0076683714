/*
 * Keeps the list of device runs and drives it from repeated polls and removal notices. Poll joins
 * the runs that have ended, lists the devices, decides under m_mutex which runs are gone and which
 * devices get a run, then calls the listener and the runs with the mutex released. A linked run
 * that ended leaves m_runs and stays as a row in m_rows; while its device remains listed,
 * m_endedPresent keeps it from being taken again. A device that cannot be opened waits in
 * m_unopened. Methods ending in Locked need m_mutex held by the caller.
 */
#include "station/station.h"

#include <algorithm>

#include "station/station_run.h"
#include "link/device_list.h"
#include "link/discovery.h"
#include "platform/sha256.h"
#include "protocol/units.h"

namespace varlo {

namespace {

// An unopenable device is tried again after 1 s, then ever longer up to
// half a minute: a shift's worth of attempts stays a few lines an hour.
constexpr std::int64_t kFirstRetryMs = 1000;
// The doubling is capped here: successive failures wait 1, 2, 4, 8, 16 and then 30 s, as 32 s
// would exceed the limit.
constexpr std::int64_t kLongestRetryMs = 30000;

// Compares through SameDevicePath, as every path lookup in the station does; a plain string
// comparison here could disagree with the others about which device is meant.
bool Listed(const std::vector<StationDevice>& devices, const std::string& path) {
  return std::any_of(devices.begin(), devices.end(),
                     [&path](const StationDevice& d) { return SameDevicePath(d.path, path); });
}

}  // namespace

std::vector<StationDevice> ListStationDevices(HidBackend& backend, Clock& clock) {
  std::vector<StationDevice> devices;
  for (const DeviceEntry& entry : ListMatchingDevices(backend, clock, /*probe=*/false))
    devices.push_back({entry.info.path, NamingSpec(entry), entry.claim.claimed, entry.claim.holder});
  return devices;
}

// The return after the switch is reached only by a value outside the enumerators.
const char* StationStateWord(StationState state) {
  switch (state) {
    case StationState::Waiting: return "waiting";
    case StationState::Running: return "running";
    case StationState::Done: return "done";
    case StationState::Failed: return "failed";
  }
  return "waiting";
}

// Counts only rows planned as Upgrade. With three rows of which the second is already current, the
// third row's unit reads "(2 of 2)", not "(3 of 3)".
std::string RunningUnitText(const StationRecord& record) {
  if (!record.unitRunning) return {};
  std::size_t planned = 0;
  std::size_t position = 0;
  for (const UnitRow& row : record.units) {
    if (row.plan.action != PlanAction::Upgrade) continue;
    ++planned;
    if (row.plan.target == *record.unitRunning) position = planned;
  }
  return std::string(kUnitNames[*record.unitRunning]) + " (" + std::to_string(position) + " of " +
         std::to_string(planned) + ")";
}

std::string ReleaseUnitsText(const StationRecord& record) {
  std::string text;
  for (const UnitRow& row : record.units) {
    if (!text.empty()) text += ", ";
    text += std::string(kUnitNames[row.plan.target]) + ' ';
    // The running unit is told from unitRunning and not from its row's result. With no unit
    // running the optional is empty and equals no target, so each row shows its result.
    if (record.unitRunning == row.plan.target) {
      text += "running";
      continue;
    }
    text += UnitResultText(row.result);
    if (row.result == UnitResult::Upgraded || row.result == UnitResult::AlreadyCurrent)
      if (row.after) text += std::string(" (") + ConfirmationText(row) + ")";
  }
  return text;
}

// The checksum is settled before the removal handler is installed, as notices may arrive from
// another thread from then on. A release takes precedence over an image; with neither, the
// checksum stays empty.
Station::Station(HidBackend& backend, Clock& clock, StationOptions options, Listener listener)
    : m_backend(backend), m_clock(clock), m_options(std::move(options)), m_listener(std::move(listener)) {
  m_upgradeOnPlug = m_options.upgradeOnPlug;
  if (m_options.release)
    m_imageSha256 = m_options.release->fileSha256;
  else if (m_options.image.loaded)
    m_imageSha256 = Sha256Hex(std::span(m_options.image.bytes.data(), m_options.image.size));
  m_removalGate->station = this;
  // The handler holds its own share of the gate, not a bare pointer to the station, so a late
  // notice still finds a valid mutex and then a null station. The gate's mutex stays locked
  // throughout OnRemoved, which is what makes the destructor wait for a notice in progress.
  m_backend.SetRemovalHandler([gate = m_removalGate](const std::string& path) {
    std::lock_guard guard(gate->mutex);
    if (gate->station) gate->station->OnRemoved(path);
  });
}

// The order matters: closing the gate first waits out a running notice and turns later ones away,
// then StopTaking asks the runs to let go, and only then are they joined. The joins work on a copy
// without m_mutex, because a run's thread needs that mutex for RunEnded and would otherwise never
// finish.
Station::~Station() {
  {
    std::lock_guard guard(m_removalGate->mutex);
    m_removalGate->station = nullptr;
  }
  m_backend.SetRemovalHandler({});
  StopTaking();
  std::vector<std::shared_ptr<StationRun>> runs;
  {
    std::lock_guard guard(m_mutex);
    runs = m_runs;
  }
  for (const auto& run : runs) run->Join();
}

// Only a reference is handed on, so a clock from clockFor must outlive the run that waits on it.
Clock& Station::ClockFor(const std::string& path) {
  return m_options.clockFor ? m_options.clockFor(path) : m_clock;
}

// Tells whether a device at `path` is already accounted for. A run whose device went away no
// longer counts, even while it is closing, so a device plugged back in at the same path can get a
// new run. Present, Dropped and Path are called with m_mutex held here, so they must not call back
// into a station method that locks it.
bool Station::KnownLocked(const std::string& path) const {
  const auto samePath = [&path](const auto& entry) { return SameDevicePath(entry.first, path); };
  return std::any_of(m_runs.begin(), m_runs.end(),
                     [&path](const auto& run) {
                       // A failed attempt counts until it is let go: one attempt at a time.
                       return (run->Present() || run->Dropped()) && SameDevicePath(run->Path(), path);
                     }) ||
         std::any_of(m_endedPresent.begin(), m_endedPresent.end(), samePath);
}

void Station::AttemptFailed(const StationDevice& device, const std::string& reason) {
  StationEvent event;
  {
    std::lock_guard guard(m_mutex);
    event = AttemptFailedLocked(device, reason);
  }
  Notify(event);
}

// The entry outlives a retry, which is how the delay grows from one attempt to the next; it is
// erased when the device goes or when a linked run on that path is reaped. A failure at 5000 ms on
// the station's clock with no entry yet sets retryAtMs to 6000; the next one waits 2000 ms.
StationEvent Station::AttemptFailedLocked(const StationDevice& device, const std::string& reason) {
  auto it = std::find_if(m_unopened.begin(), m_unopened.end(),
                         [&device](const Unopened& u) { return SameDevicePath(u.device.path, device.path); });
  if (it == m_unopened.end()) it = m_unopened.insert(m_unopened.end(), Unopened{device, {}, 0, 0});
  it->backOffMs = it->backOffMs == 0 ? kFirstRetryMs : std::min(it->backOffMs * 2, kLongestRetryMs);
  it->retryAtMs = m_clock.NowMs() + it->backOffMs;
  it->reason = reason;
  StationEvent event;
  event.kind = StationEventKind::Unopenable;
  event.record.path = device.path;
  event.record.location = device.location;
  event.text = "cannot be opened: " + reason + "; trying again in " + std::to_string(it->backOffMs / 1000) + " s";
  event.color = LogColor::Red;
  return event;
}

// Events are collected and not told here, since the listener must not be called with m_mutex held.
void Station::ForgetEndedLocked(const std::function<bool(const std::string& path)>& gone,
                                std::vector<StationEvent>& events) {
  for (auto it = m_endedPresent.begin(); it != m_endedPresent.end();) {
    if (!gone(it->first)) {
      ++it;
      continue;
    }
    // The row exists because Reap adds it and the m_endedPresent entry under one lock; without it,
    // operator[] would quietly create a blank record.
    StationRecord& row = m_rows[it->second];
    row.present = false;
    StationEvent event;
    event.kind = StationEventKind::Removed;
    event.record = row;
    events.push_back(std::move(event));
    it = m_endedPresent.erase(it);
  }
}

void Station::Reap() {
  std::vector<std::shared_ptr<StationRun>> ended;
  {
    std::lock_guard guard(m_mutex);
    // Active runs keep their order at the front and the ended ones are moved out. They are joined
    // after the lock is released, since a thread on its last step may still need m_mutex.
    const auto finished = std::stable_partition(m_runs.begin(), m_runs.end(), [](const auto& run) { return run->Active(); });
    ended.assign(std::make_move_iterator(finished), std::make_move_iterator(m_runs.end()));
    m_runs.erase(finished, m_runs.end());
  }
  if (ended.empty()) return;
  // A thread that has stopped being active may still be on its last step;
  // nothing of the run may go before it has.
  for (const auto& run : ended) run->Join();
  {
    std::lock_guard guard(m_mutex);
    for (const auto& run : ended) {
      if (run->Dropped()) continue;  // its attempt was told as it failed
      std::erase_if(m_unopened, [&run](const Unopened& u) { return SameDevicePath(u.device.path, run->Path()); });
      StationRecord row = run->Record();
      // A device still plugged in is remembered by path and row id; without this the next look
      // would take it for new and start another run on it.
      if (row.present) m_endedPresent.emplace_back(row.path, row.id);
      m_rows.emplace(row.id, std::move(row));
    }
  }
  ended.clear();  // channel, claim, recording, log and trace go here
}

// Reaping comes first so that a run that has just ended is known by its m_endedPresent entry
// before the listed devices are compared.
int Station::Poll() {
  Reap();
  const std::vector<StationDevice> devices = ListStationDevices(m_backend, m_clock);
  std::vector<std::shared_ptr<StationRun>> fresh;
  std::vector<std::shared_ptr<StationRun>> gone;
  std::vector<StationEvent> events;
  {
    std::lock_guard guard(m_mutex);
    for (const auto& run : m_runs) {
      if (!run->Present()) continue;
      if (!Listed(devices, run->Path())) gone.push_back(run);
    }
    ForgetEndedLocked([&devices](const std::string& path) { return !Listed(devices, path); }, events);
    // A device that cannot be opened and then goes was never there as a run.
    std::erase_if(m_unopened, [&devices](const Unopened& u) { return !Listed(devices, u.device.path); });
    if (m_taking) {
      const std::int64_t now = m_clock.NowMs();
      for (const StationDevice& device : devices) {
        if (KnownLocked(device.path)) continue;
        const auto unopened = std::find_if(m_unopened.begin(), m_unopened.end(), [&device](const Unopened& u) {
          return SameDevicePath(u.device.path, device.path);
        });
        const bool retry = unopened != m_unopened.end();
        // A poll that comes too early leaves the device alone without extending its delay: with
        // retryAtMs at 6000, a look at 5900 skips it and one at 6000 tries again.
        if (retry && now < unopened->retryAtMs) continue;
        if (device.claimed) {
          // One of ours still closing is passed over; another program's
          // claim says why without opening the device.
          const bool ours = std::any_of(m_runs.begin(), m_runs.end(),
                                        [&device](const auto& run) { return SameDevicePath(run->Path(), device.path); });
          // No failed attempt is noted here, so the device has no back-off to sit out and is
          // considered again at the next poll.
          if (ours) continue;
          events.push_back(AttemptFailedLocked(device, OpenRefusalText(HidOpenResult::Fail(HidOpenStatus::InUse),
                                                                       device.holder)));
          continue;
        }
        // The run is entered in m_runs under the same lock that found the device unknown. The id
        // is used up even if the attempt fails, so ids can have gaps.
        auto run = std::make_shared<StationRun>(*this, m_nextId++, device, ClockFor(device.path), retry);
        m_runs.push_back(run);
        fresh.push_back(run);
      }
    }
  }
  for (const auto& run : gone) run->Gone();
  for (const StationEvent& event : events) Notify(event);
  for (const auto& run : fresh) {
    // A device tried again says it appeared once it links.
    if (!run->Retry()) {
      StationEvent event;
      event.kind = StationEventKind::Appeared;
      event.record = run->Record();
      Notify(event);
    }
    // Begin follows the Appeared event, so nothing the run reports once begun can reach the
    // listener ahead of it.
    run->Begin();
  }
  return static_cast<int>(fresh.size());
}

// Does for one path at once what Poll does for all unlisted devices. Both pick only runs still
// present, and a forgotten m_endedPresent entry is erased, so its Removed event is told once
// whichever comes first.
void Station::OnRemoved(const std::string& path) {
  std::vector<std::shared_ptr<StationRun>> gone;
  std::vector<StationEvent> events;
  {
    std::lock_guard guard(m_mutex);
    for (const auto& run : m_runs)
      if (SameDevicePath(run->Path(), path) && run->Present()) gone.push_back(run);
    ForgetEndedLocked([&path](const std::string& other) { return SameDevicePath(other, path); }, events);
    std::erase_if(m_unopened, [&path](const Unopened& u) { return SameDevicePath(u.device.path, path); });
  }
  for (const auto& run : gone) run->Gone();
  for (const StationEvent& event : events) Notify(event);
}

int Station::StartWaiting() {
  std::vector<std::shared_ptr<StationRun>> runs;
  {
    std::lock_guard guard(m_mutex);
    runs = m_runs;
  }
  int started = 0;
  for (const auto& run : runs)
    if (run->RequestStart()) ++started;
  return started;
}

// The flag is set before the waiting runs are asked to start, so a run that links in between can
// already see it. The lock ends first because StartWaiting takes m_mutex itself.
void Station::SetUpgradeOnPlug(bool on) {
  {
    std::lock_guard guard(m_mutex);
    m_upgradeOnPlug = on;
  }
  if (on) StartWaiting();
}

bool Station::UpgradeOnPlug() const {
  std::lock_guard guard(m_mutex);
  return m_upgradeOnPlug;
}

// Clearing m_taking and copying the runs happen under one lock, so Poll cannot add a run that this
// call would miss.
void Station::StopTaking() {
  std::vector<std::shared_ptr<StationRun>> runs;
  {
    std::lock_guard guard(m_mutex);
    m_taking = false;
    runs = m_runs;
  }
  for (const auto& run : runs) run->Release();
}

bool Station::TakingDevices() const {
  std::lock_guard guard(m_mutex);
  return m_taking;
}

bool Station::Busy() const {
  std::lock_guard guard(m_mutex);
  return std::any_of(m_runs.begin(), m_runs.end(), [](const auto& run) { return run->Active(); });
}

void Station::WaitUntilIdle() const {
  std::unique_lock lock(m_mutex);
  // Woken by every run's end; no time passes here on any clock.
  m_idle.wait(lock, [this] {
    return std::none_of(m_runs.begin(), m_runs.end(), [](const auto& run) { return run->Active(); });
  });
}

void Station::Abandon() {
  std::vector<std::shared_ptr<StationRun>> runs;
  {
    std::lock_guard guard(m_mutex);
    runs = m_runs;
  }
  for (const auto& run : runs) run->Abandon();
}

// Sorting is needed because runs end out of order: if run 2 was reaped while run 1 is still going,
// the records are gathered as 2, 1. Dropped attempts are left out.
std::vector<StationRecord> Station::Snapshot() const {
  std::lock_guard guard(m_mutex);
  std::vector<StationRecord> records;
  records.reserve(m_rows.size() + m_runs.size());
  for (const auto& [id, row] : m_rows) records.push_back(row);
  for (const auto& run : m_runs)
    if (!run->Dropped()) records.push_back(run->Record());
  std::sort(records.begin(), records.end(), [](const StationRecord& a, const StationRecord& b) { return a.id < b.id; });
  return records;
}

std::vector<StationEvent> Station::Unopenable() const {
  std::lock_guard guard(m_mutex);
  std::vector<StationEvent> devices;
  for (const Unopened& u : m_unopened) {
    StationEvent event;
    event.kind = StationEventKind::Unopenable;
    event.record.path = u.device.path;
    event.record.location = u.device.location;
    // Gives the reason alone, without the delay that the event's text ends with.
    event.text = "cannot be opened: " + u.reason;
    event.color = LogColor::Red;
    devices.push_back(std::move(event));
  }
  return devices;
}

// An unknown id and a run already let go both give an empty list.
std::vector<std::string> Station::RunLog(int id) const {
  std::lock_guard guard(m_mutex);
  for (const auto& run : m_runs)
    if (run->Record().id == id) return run->LogLines();
  return {};
}

std::vector<std::string> Station::RunTrace(int id) const {
  std::lock_guard guard(m_mutex);
  for (const auto& run : m_runs)
    if (run->Record().id == id) return run->TraceLines();
  return {};
}

void Station::Notify(const StationEvent& event) {
  if (m_listener) m_listener(event);
}

// Notifying under m_mutex means a waiter is either asleep or has yet to check its condition, so
// the wake-up cannot fall between the two. The run must have stopped being active before this
// call, or the waiter would go back to sleep.
void Station::RunEnded(StationRun&) {
  std::lock_guard guard(m_mutex);
  m_idle.notify_all();
}

bool Station::AlreadyDone(const std::string& location, const std::string& identity) const {
  // An empty identity cannot tell one device from the next in the same
  // slot: such a device is upgraded again rather than let go unflashed.
  if (identity.empty()) return false;
  std::lock_guard guard(m_mutex);
  return m_done.count({location, identity}) > 0;
}

// Location and identity form the key together, so the same device in another slot is not
// recognised as done. Remembering a pair twice changes nothing.
void Station::RememberDone(const std::string& location, const std::string& identity) {
  if (identity.empty()) return;
  std::lock_guard guard(m_mutex);
  m_done.insert({location, identity});
}

}  // namespace varlo
