/*
 * Takes one device through its station run on a thread of its own: Body links it, waits for a
 * start, upgrades one unit or a whole release, lets the channel go and reports to the station.
 * Meanwhile the launcher's workers report through Log, Progress, Phase and Result, and other
 * threads may call RequestStart, Release, Gone or Abandon. They meet in the record and flags under
 * m_mutex, where the first EndLocked settles the outcome and later ones change nothing. Events and
 * calls to the station are made with m_mutex released.
 */
#include "station/station_run.h"

#include <algorithm>
#include <cstdio>

#include "history/upgrade_history.h"
#include "link/discovery.h"
#include "platform/log_line.h"
#include "protocol/units.h"
#include "upgrade/restart_check.h"
#include "upgrade/run_lines.h"
#include "upgrade/verified.h"

namespace varlo {

namespace {

// The run whose thread is calling: its own thread, and every worker thread
// from the first moment it reports to the run's port.
thread_local StationRun* t_run = nullptr;

// Fixed width with the largest unit first, so names that begin with it sort by time.
std::string DateTimeStamp() {
  const std::tm now = LocalTimeNow();
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &now);
  return text;
}

// A tile shows the launch's lines on their own; the window's leading
// space belongs to the line before.
std::string TileText(std::string_view text) {
  text = WithoutLineEnd(text);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return std::string(text);
}

// Null, whether from a missing factory or from the factory itself, makes the run use the station's
// shared backend.
std::unique_ptr<HidBackend> OwnBackend(HidBackend& shared, const StationDevice& device, int id, Clock& clock,
                                       const StationOptions& options) {
  return options.deviceBackend ? options.deviceBackend(shared, device, id, clock) : nullptr;
}

// Gives "a", "a and b" or "a, b and c"; an empty list gives empty text.
std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i)
    text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return text;
}

// The launch's lines run the target's name into what follows ("MasterNot in
// BOOT state"), as the window's log has them; a tile shows the line on its
// own and needs the space.
TargetNames SpacedTargetNames(TargetNames names) {
  // `names` is a copy, so the station's options keep their names without the space.
  for (std::string& name : names) name += ' ';
  return names;
}

}  // namespace

// False tells the caller that the calling thread belongs to no run, so the line has not been
// taken.
bool RouteStationTrace(std::string_view line) {
  if (!t_run) return false;
  t_run->AddTrace(line);
  return true;
}

// The initialisers lean on each other: `device` is moved from first, so later ones read m_device,
// and m_context needs m_ownBackend to be set already. The members must stay declared in that
// order.
StationRun::StationRun(Station& station, int id, StationDevice device, Clock& clock, bool retry)
    : m_station(station),
      m_device(std::move(device)),
      m_clock(clock),
      m_ownBackend(OwnBackend(station.m_backend, m_device, id, clock, station.m_options)),
      m_context(m_ownBackend ? *m_ownBackend : station.m_backend, clock),
      m_retry(retry) {
  // These two feed the phase calculation in RecordLocked; UpgradeUnit sets them anew for each unit
  // it runs.
  m_unitTarget = station.m_options.targetIndex;
  m_unitPages = station.m_options.image.PageCount();
  m_record.id = id;
  m_record.release = station.m_options.release != nullptr;
  m_record.path = m_device.path;
  m_record.location = m_device.location;
  // This is when the run was created, which may be long before its upgrade starts; the elapsed
  // time counts from m_startMs instead.
  m_record.startedAt = DateTimeStamp();
}

// The thread uses this object, and destroying a std::thread that is still joinable ends the
// program. A run still waiting for its start must be released or ended first, or this blocks.
StationRun::~StationRun() { Join(); }

void StationRun::Begin() {
  m_thread = std::thread([this] { Body(); });
}

// A second call finds nothing to join and returns. The run's own thread must not call it, as it
// would wait for itself.
void StationRun::Join() {
  if (m_thread.joinable()) m_thread.join();
}

bool StationRun::Present() const {
  std::lock_guard guard(m_mutex);
  return m_record.present;
}

bool StationRun::Dropped() const {
  std::lock_guard guard(m_mutex);
  return m_dropped;
}

StationRecord StationRun::Record() const {
  std::lock_guard guard(m_mutex);
  return RecordLocked();
}

// The caller holds m_mutex. Phase, percent and elapsed time are worked out afresh in the copy;
// m_record itself is not updated with them.
StationRecord StationRun::RecordLocked() const {
  StationRecord record = m_record;
  if (m_run) record.phase = UpgradePhaseAt(m_unitTarget, m_toldPhase, m_position, m_unitPages);
  // Position 150 of range 200 gives 75. A range not yet told gives 0 instead of a division by
  // zero, 64 bits keep position * 100 from overflowing, and a position past the range stays at
  // 100.
  record.percent = m_range == 0 ? 0u : static_cast<unsigned>(std::min<std::uint64_t>(100, std::uint64_t{m_position} * 100 / m_range));
  // Counts up to now while the run goes on and stands still once m_endMs is set; before the start
  // it is left alone.
  if (m_startMs >= 0) record.elapsedMs = (m_endMs >= 0 ? m_endMs : m_clock.NowMs()) - m_startMs;
  return record;
}

std::vector<std::string> StationRun::LogLines() const {
  std::lock_guard guard(m_mutex);
  return m_log;
}

std::vector<std::string> StationRun::TraceLines() const {
  std::lock_guard guard(m_mutex);
  return m_trace;
}

void StationRun::AddTrace(std::string_view line) {
  std::lock_guard guard(m_mutex);
  m_trace.emplace_back(line);
}

// Holding m_emitMutex from the snapshot to the end of Notify keeps events in the order of their
// records, so an older state never follows a newer one. Record() takes m_mutex, so the caller must
// not hold it.
void StationRun::Emit(StationEventKind kind, std::string text, LogColor color) {
  std::lock_guard emitting(m_emitMutex);
  StationEvent event;
  event.kind = kind;
  event.record = Record();
  event.text = std::move(text);
  event.color = color;
  m_station.Notify(event);
}

void StationRun::AddLine(std::string_view text, LogColor color) {
  const std::string line = TileText(text);
  {
    std::lock_guard guard(m_mutex);
    m_log.push_back(LogLineStamp(LocalTimeNow()) + line);
    // m_lastLine becomes the reason given for a failed upgrade. Before the start it takes the
    // first line and then just red ones, so later remarks do not hide an error; after the start
    // each line with text replaces it.
    if (!line.empty() && (color == LogColor::Red || m_lastLine.empty() || m_record.started)) m_lastLine = line;
  }
  Emit(StationEventKind::Log, line, color);
}

void StationRun::Log(const LogEntry& entry) {
  // A worker thread begins with no run of its own; setting this at each report lets
  // RouteStationTrace find the run for its trace lines.
  t_run = this;
  if (const std::optional<RunLine> line = RunLineText(entry)) {
    AddLine(line->text, line->color);
    return;
  }
  const unsigned code = entry.code;
  std::string identity;
  {
    // The identity is copied out so that the logText callback runs without m_mutex held.
    std::lock_guard guard(m_mutex);
    identity = m_record.identity;
  }
  const LogText text = m_station.m_options.logText ? m_station.m_options.logText(code, identity) : LogText{};
  AddLine(text.text, text.color);
}

// Sends an event only when the percent, phase or page differs. With a range of 1000, positions 500
// to 509 all show 50 percent, so those steps alone send nothing.
void StationRun::Progress(ProgressValue which, std::uint32_t argument) {
  t_run = this;
  bool changed = false;
  {
    std::lock_guard guard(m_mutex);
    const StationRecord before = RecordLocked();
    // Just the low 16 bits count as the range: 0x00010400 gives 0x0400, which is 1024.
    if (which == ProgressValue::Range)
      m_range = argument & 0xFFFFu;
    else
      m_position = argument;
    const StationRecord after = RecordLocked();
    changed = before.percent != after.percent || before.phase.phase != after.phase.phase ||
              before.phase.page != after.phase.page;
  }
  if (changed) Emit(StationEventKind::Progress);
}

void StationRun::ResetProgress() { Progress(ProgressValue::Position, 0); }

void StationRun::Phase(UpgradePhase phase) {
  t_run = this;
  // Shown from the next progress on, or whenever the record is read.
  std::lock_guard guard(m_mutex);
  m_toldPhase = phase;
}

void StationRun::Result(const RunResult& result) {
  t_run = this;
  std::lock_guard guard(m_mutex);
  // Kept for UpgradeUnit, which reads it once the launcher is idle.
  m_result = result;
}

// The caller holds m_mutex. False means that another thread ended the run first; the caller must
// then neither send Ended nor touch the fields that go with its own outcome.
bool StationRun::EndLocked(StationState state, std::string result, std::string verified) {
  if (m_ended) return false;
  m_ended = true;
  m_record.state = state;
  m_record.result = std::move(result);
  m_record.verified = std::move(verified);
  // A run that never started gets no end time, and one that Upgrade has already stopped keeps its
  // earlier time.
  if (m_startMs >= 0 && m_endMs < 0) m_endMs = m_clock.NowMs();
  return true;
}

void StationRun::CutOff() {
  m_context.Forget();
}

// True for one request at most. A request made while the device is still linking is remembered,
// and WaitForStart then passes without sleeping.
bool StationRun::RequestStart() {
  std::lock_guard guard(m_mutex);
  if (m_ended || m_startRequested || m_released || !m_record.present) return false;
  m_startRequested = true;
  m_wake.notify_all();
  return true;
}

// Ends the wait for a start without an upgrade. A start requested earlier still wins, because
// WaitForStart looks at that flag first.
void StationRun::Release() {
  std::lock_guard guard(m_mutex);
  m_released = true;
  m_wake.notify_all();
}

void StationRun::Gone() {
  bool ended = false;
  {
    std::lock_guard guard(m_mutex);
    // A repeated call stops here, so Removed is not sent twice.
    if (!m_record.present) return;
    m_record.present = false;
    m_wake.notify_all();
    // Still linking: the link drops it and says so.
    if (!m_record.linked) return;
    m_record.linked = false;
    if (!m_upgradedVerified.empty()) {
      // Gone while asked whether it restarted: the upgrade itself stands.
      ended = EndLocked(StationState::Done, "upgraded", m_upgradedVerified);
      if (ended) m_record.restart = RestartKeyword(false);
    } else if (m_record.started)
      ended = EndLocked(StationState::Failed, "failed: the device went away");
    else
      ended = EndLocked(StationState::Waiting, "removed before its upgrade started");
  }
  // Called after m_mutex is released. Ended goes out before Removed, and is skipped when the run
  // had its outcome already.
  CutOff();
  if (ended) Emit(StationEventKind::Ended);
  Emit(StationEventKind::Removed);
}

void StationRun::Abandon() {
  bool ended = false;
  {
    std::lock_guard guard(m_mutex);
    // Runs still waiting or already ended are left alone. After an abandonment the thread still
    // finds its own way out through Upgrade, whose EndLocked then returns false.
    if (m_record.state != StationState::Running) return;
    ended = EndLocked(StationState::Failed, "abandoned: the station was stopped during the run");
    if (ended) m_record.abandoned = true;
  }
  if (!ended) return;
  CutOff();
  Emit(StationEventKind::Ended);
}

bool StationRun::Link() {
  // Probed without m_mutex, so the record can still be read and Gone can get in while the device
  // is asked.
  ProbeResult probe = ProbeInterface(m_context.Backend(), m_context.Waits(), m_device.path);
  HidOpenResult open = probe.open;
  bool ok = probe.passed;
  bool gone = false;
  {
    std::lock_guard guard(m_mutex);
    // Gone may have cleared `present` during the probe. From this check until `linked` is set the
    // lock stays held, so Gone comes either before, and is seen here, or after, and ends a linked
    // run.
    gone = !m_record.present || probe.open.status == HidOpenStatus::NotFound;
    ok = ok && !gone;
    if (ok) {
      open = m_context.Channel().Open(m_device.path);
      ok = static_cast<bool>(open);
    }
    if (!ok) {
      // Not a run to show: the station tries the device again later.
      m_dropped = true;
      m_record.present = false;
    } else {
      m_context.RecordLink({m_device.path, m_device.location}, probe.identity);
      m_record.linked = true;
      m_record.identity = std::move(probe.identity);
    }
  }
  if (!ok) {
    if (gone) {
      if (!m_retry) Emit(StationEventKind::Removed);  // a retry never said it appeared
      return false;
    }
    const std::string holder =
        open.status == HidOpenStatus::InUse ? m_context.Backend().QueryClaim(m_device.path).holder : std::string();
    // Told now, and tried again later: a device that cannot be opened is no
    // device that went away.
    m_station.AttemptFailed(m_device, open ? std::string("it did not answer as the device does")
                                           : OpenRefusalText(open, holder));
    return false;
  }
  // A retry stays silent until it succeeds, so a device that keeps refusing does not appear and
  // vanish at each attempt.
  if (m_retry) Emit(StationEventKind::Appeared);
  Emit(StationEventKind::Linked);
  return true;
}

bool StationRun::WaitForStart() {
  // The station's lock comes before a run's, never after.
  const StationRecord record = Record();
  const bool repeat = m_station.AlreadyDone(record.location, record.identity);
  const bool onPlug = m_station.UpgradeOnPlug();
  std::unique_lock lock(m_mutex);
  if (repeat) {
    const bool ended = EndLocked(StationState::Done, "already upgraded in this station run");
    if (ended) m_record.repeat = true;
    lock.unlock();
    if (ended) Emit(StationEventKind::Ended);
    return false;
  }
  // Upgrading on plug is treated as a start request made by the run itself, so the wait below
  // returns at once.
  if (onPlug) m_startRequested = true;
  // Only the station's own threads wake this wait, so it needs no clock.
  m_wake.wait(lock, [this] { return m_startRequested || m_released || m_ended; });
  // An outcome set during the wait, such as by Gone, beats a start request; a release without a
  // request leaves too.
  if (!m_startRequested || m_ended) return false;
  // Set together under the lock, so Gone sees either a run that has not started or one that has
  // its start time.
  m_record.state = StationState::Running;
  m_record.started = true;
  m_startMs = m_clock.NowMs();
  return true;
}

// `started` tells a launch that was refused from a run that began and failed; both return false.
bool StationRun::UpgradeUnit(int target, const FirmwareImage& image, bool& started) {
  RunEnd end = RunEnd::Failed;
  {
    std::lock_guard guard(m_mutex);
    // A release calls this once per unit, so what the last unit left must go: an old Done in
    // m_result would otherwise pass for this unit's result.
    m_run.reset();
    m_toldPhase = UpgradePhase::CommandMode;
    m_result.reset();
    m_unitTarget = target;
    m_unitPages = image.PageCount();
    m_position = 0;
  }
  // Without an owner the launcher waits for its workers when it goes, so
  // nothing the workers use can go before them.
  UpgradeLauncher launcher(m_context, *this);
  launcher.SetPageSumOutput(nullptr);
  const LaunchOutcome outcome = launcher.Launch(target, image, SpacedTargetNames(m_station.m_options.targetNames));
  started = outcome.result == LaunchResult::Started;
  if (started) {
    {
      std::lock_guard guard(m_mutex);
      m_run = launcher.LastRun();
    }
    // Waits without m_mutex, because the workers need it to report; holding it here would block
    // them and this wait for good.
    launcher.WaitUntilIdle();
    std::lock_guard guard(m_mutex);
    // A run that ends without reporting a result keeps the initial Failed.
    if (m_result) end = m_result->end;
  }
  return started && end == RunEnd::Done;
}

void StationRun::Upgrade() {
  Emit(StationEventKind::Started);
  const StationOptions& options = m_station.m_options;
  if (options.release) {
    UpgradeRelease(*options.release);
    return;
  }
  bool started = false;
  const bool succeeded = UpgradeUnit(options.targetIndex, options.image, started);
  const std::string verified = VerifiedKeyword(VerifiedFor(options.targetIndex, true));
  bool asking = false;
  {
    std::lock_guard guard(m_mutex);
    if (m_run) m_record.versions = m_run->step.versions;
    // The upgrade's time ends with its run; the question after it is not part of it.
    if (m_startMs >= 0 && m_endMs < 0) m_endMs = m_clock.NowMs();
    if (succeeded && !m_ended) {
      // From here on Gone ends the run as Done with this keyword instead of as a failure.
      m_upgradedVerified = verified;
      asking = true;
    }
  }
  // The run's conversation has ended; this question is the station's own,
  // asked as the tool asks it.
  const bool restarted = asking && RestartConfirmed(m_context, options.targetIndex);
  bool ended = false;
  bool done = false;
  {
    std::lock_guard guard(m_mutex);
    if (succeeded) {
      ended = EndLocked(StationState::Done, "upgraded", verified);
      if (ended) m_record.restart = RestartKeyword(restarted);
    } else {
      const std::string why = m_lastLine.empty() ? std::string("the upgrade did not complete") : m_lastLine;
      ended = EndLocked(StationState::Failed, "failed: " + why);
    }
    // Read from the record, not from `succeeded`: a device that left during the restart question
    // was ended as Done and is remembered, while an abandoned run is not.
    done = m_record.state == StationState::Done;
  }
  // WaitForStart asks for this entry, so the same device at the same place is not upgraded again
  // in this station run.
  if (done) m_station.RememberDone(m_device.location, Record().identity);
  if (started) AppendToHistory(succeeded);
  if (ended) Emit(StationEventKind::Ended);
}

// Replaces the row with the same target, so the rows must have been stored by the `planned` hook
// before. An empty `running` says that no unit is under way.
void StationRun::UpdateUnit(const UnitRow& row, std::optional<std::size_t> running) {
  {
    std::lock_guard guard(m_mutex);
    for (UnitRow& unit : m_record.units)
      if (unit.plan.target == row.plan.target) unit = row;
    m_record.unitRunning = running;
  }
  Emit(StationEventKind::Progress);
}

void StationRun::UpgradeRelease(const ReleaseCheck& check) {
  const StationOptions& options = m_station.m_options;
  ReleaseRunHooks hooks;
  hooks.program = options.program;
  hooks.allowOlder = options.allowOlder;
  hooks.planned = [this](const std::vector<UnitRow>& rows) {
    std::string plan;
    {
      std::lock_guard guard(m_mutex);
      m_record.units = rows;
      for (const UnitRow& row : rows) {
        const std::size_t target = row.plan.target;
        // Targets count from 1 and versions from 0, so target 1 fills versions[0]; a target
        // without a slot is skipped.
        if (target >= 1 && target - 1 < m_record.versions.size()) m_record.versions[target - 1] = row.plan.current;
        plan += std::string(plan.empty() ? "plan: " : ", ") + std::string(kUnitNames[target]) + ' ' +
                PlanActionText(row.plan.action);
      }
    }
    AddLine(plan, LogColor::Black);
  };
  hooks.unitStarting = [this](const UnitRow& row) {
    AddLine(std::string(kUnitNames[row.plan.target]) + ": upgrading to " + FormatUnitVersion(row.plan.release),
            LogColor::Black);
    UpdateUnit(row, row.plan.target);
  };
  // Why the failed unit failed: its run's last line, before this run's own
  // line about the unit takes its place.
  std::string failure;
  // `failure` is held by reference, so it must outlive the RunRelease call below, after which it
  // is read for the result text.
  hooks.unitEnded = [this, &failure](const UnitRow& row) {
    if (row.result == UnitResult::Failed) {
      std::lock_guard guard(m_mutex);
      failure = m_lastLine;
    }
    UpdateUnit(row, std::nullopt);
    AddLine(std::string(kUnitNames[row.plan.target]) + ": " + UnitResultText(row.result),
            row.result == UnitResult::Failed ? LogColor::Red : LogColor::Black);
  };
  hooks.upgradeUnit = [this](std::size_t target, const FirmwareImage& image) {
    bool started = false;
    return UpgradeUnit(static_cast<int>(target), image, started);
  };
  // Each unit's history comes through this hook, so the release path does not call
  // AppendToHistory.
  hooks.record = [this](const HistoryRecord& record) { WriteHistory(record); };
  const ReleaseUpgrade upgrade = RunRelease(m_context, check, options.force, m_clock, hooks);

  std::string result;
  std::vector<std::string> unconfirmed;
  std::string failedUnit;
  std::size_t upgraded = 0;
  std::size_t current = 0;
  // Both an upgraded and an already current unit must have its version confirmed; those without
  // are named in the result.
  for (const UnitRow& row : upgrade.rows) {
    upgraded += row.result == UnitResult::Upgraded;
    current += row.result == UnitResult::AlreadyCurrent;
    if (row.result == UnitResult::Failed) failedUnit = kUnitNames[row.plan.target];
    if ((row.result == UnitResult::Upgraded || row.result == UnitResult::AlreadyCurrent) && !row.confirmed)
      unconfirmed.emplace_back(kUnitNames[row.plan.target]);
  }
  bool ended = false;
  {
    std::lock_guard guard(m_mutex);
    m_record.units = upgrade.rows;
    m_record.unitRunning.reset();
    // The first matching case gives the text, so one that stopped the release early hides those
    // after it. Two units upgraded and one current give "release upgraded: 2 units, 1 already
    // current".
    if (!upgrade.commandMode) {
      result = "failed: the control panel cannot enter command mode: the units' versions cannot be read";
    } else if (upgrade.downgradeRefused) {
      result = DowngradeRefusal(upgrade.rows);
    } else if (upgrade.failed) {
      result = "failed at the " + failedUnit + ": " + (failure.empty() ? "its upgrade did not complete" : failure);
    } else if (!upgrade.confirmed) {
      result = "failed: version not confirmed for the " + Joined(unconfirmed);
    } else if (upgraded == 0) {
      result = "already current: nothing to upgrade";
    } else {
      result = "release upgraded: " + std::to_string(upgraded) + (upgraded == 1 ? " unit" : " units");
      if (current > 0) result += ", " + std::to_string(current) + " already current";
    }
    ended = EndLocked(upgrade.Succeeded() ? StationState::Done : StationState::Failed, result);
  }
  if (upgrade.Succeeded()) m_station.RememberDone(m_device.location, Record().identity);
  if (ended) Emit(StationEventKind::Ended);
}

void StationRun::AppendToHistory(bool done) {
  const StationOptions& options = m_station.m_options;
  if (options.historyPath.empty()) return;
  std::shared_ptr<const UpgradeRun> run;
  std::int64_t durationMs = 0;
  {
    std::lock_guard guard(m_mutex);
    // The shared pointer keeps the run's data alive while the record is built without the lock.
    run = m_run;
    if (m_startMs >= 0) durationMs = (m_endMs >= 0 ? m_endMs : m_clock.NowMs()) - m_startMs;
  }
  WriteHistory(
      UnitUpgradeRecord(m_context, options.program, options.targetIndex, options.image, run.get(), done, durationMs));
}

void StationRun::WriteHistory(const HistoryRecord& record) {
  const StationOptions& options = m_station.m_options;
  if (options.historyPath.empty()) return;
  const std::string why = AppendHistory(options.historyPath, record);
  // The flag belongs to the station, so the first failed write is told and later ones, from
  // whichever run, stay silent. A write that succeeds returns before touching it.
  if (why.empty() || m_station.m_historyProblemSaid.exchange(true)) return;
  const std::string line = "the upgrade history was not written: " + why;
  if (options.historyProblem) options.historyProblem(line);
}

void StationRun::Body() {
  t_run = this;
  if (Link()) {
    if (WaitForStart()) Upgrade();
    // The device stays listed as this run's until it goes; the channel is
    // let go so another program may have it.
    m_context.Unlink();
  }
  // Cleared first, so trace lines made on this thread during RunEnded no longer go to this run.
  t_run = nullptr;
  // RunEnded must find the run inactive. It is also the last call here, and this thread touches no
  // member after it.
  m_active.store(false);
  m_station.RunEnded(*this);
}

}  // namespace varlo
