#include "station/station.h"

#include <algorithm>

#include "station/station_run.h"
#include "link/device_list.h"
#include "link/discovery.h"
#include "platform/sha256.h"
#include "protocol/units.h"

namespace varlo {

std::vector<StationDevice> ListStationDevices(HidBackend& backend, Clock& clock) {
  std::vector<StationDevice> devices;
  for (const DeviceEntry& entry : ListMatchingDevices(backend, clock, /*probe=*/false))
    devices.push_back({entry.info.path, NamingSpec(entry), entry.claim.claimed});
  return devices;
}

const char* StationStateWord(StationState state) {
  switch (state) {
    case StationState::Waiting: return "waiting";
    case StationState::Running: return "running";
    case StationState::Done: return "done";
    case StationState::Failed: return "failed";
  }
  return "waiting";
}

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

Station::Station(HidBackend& backend, Clock& clock, StationOptions options, Listener listener)
    : m_backend(backend), m_clock(clock), m_options(std::move(options)), m_listener(std::move(listener)) {
  m_upgradeOnPlug = m_options.upgradeOnPlug;
  if (m_options.release)
    m_imageSha256 = m_options.release->fileSha256;
  else if (m_options.image.loaded)
    m_imageSha256 = Sha256Hex(std::span(m_options.image.bytes.data(), m_options.image.size));
  m_removalGate->station = this;
  m_backend.SetRemovalHandler([gate = m_removalGate](const std::string& path) {
    std::lock_guard guard(gate->mutex);
    if (gate->station) gate->station->OnRemoved(path);
  });
}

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

Clock& Station::ClockFor(const std::string& path) {
  return m_options.clockFor ? m_options.clockFor(path) : m_clock;
}

int Station::Poll() {
  const std::vector<StationDevice> devices = ListStationDevices(m_backend, m_clock);
  std::vector<std::shared_ptr<StationRun>> fresh;
  std::vector<std::shared_ptr<StationRun>> gone;
  {
    std::lock_guard guard(m_mutex);
    for (const auto& run : m_runs) {
      if (!run->Present()) continue;
      const bool listed = std::any_of(devices.begin(), devices.end(),
                                      [&run](const StationDevice& d) { return SameDevicePath(d.path, run->Path()); });
      if (!listed) gone.push_back(run);
    }
    if (m_taking) {
      for (const StationDevice& device : devices) {
        // Another program's device (or one of ours still closing) is passed over.
        if (device.claimed) continue;
        const bool known = std::any_of(m_runs.begin(), m_runs.end(), [&device](const auto& run) {
          return run->Present() && SameDevicePath(run->Path(), device.path);
        });
        if (known) continue;
        auto run = std::make_shared<StationRun>(*this, m_nextId++, device, ClockFor(device.path));
        m_runs.push_back(run);
        fresh.push_back(run);
      }
    }
  }
  for (const auto& run : gone) run->Gone();
  for (const auto& run : fresh) {
    StationEvent event;
    event.kind = StationEventKind::Appeared;
    event.record = run->Record();
    Notify(event);
    run->Begin();
  }
  return static_cast<int>(fresh.size());
}

void Station::OnRemoved(const std::string& path) {
  std::vector<std::shared_ptr<StationRun>> gone;
  {
    std::lock_guard guard(m_mutex);
    for (const auto& run : m_runs)
      if (SameDevicePath(run->Path(), path) && run->Present()) gone.push_back(run);
  }
  for (const auto& run : gone) run->Gone();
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

std::vector<StationRecord> Station::Snapshot() const {
  std::lock_guard guard(m_mutex);
  std::vector<StationRecord> records;
  for (const auto& run : m_runs)
    if (!run->Dropped()) records.push_back(run->Record());
  return records;
}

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

void Station::RememberDone(const std::string& location, const std::string& identity) {
  if (identity.empty()) return;
  std::lock_guard guard(m_mutex);
  m_done.insert({location, identity});
}

}  // namespace varlo
