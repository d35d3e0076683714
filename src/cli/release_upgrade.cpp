// A whole release onto one device: the check, the plan, each unit's own
// upgrade one after another, and the versions read again at the end.
#include <cstdlib>
#include <iomanip>

#include "app/upgrade_phase.h"
#include "cli/console.h"
#include "cli/json_line.h"
#include "cli/release_cli.h"
#include "upgrade/launch.h"

namespace varlo::cli {

namespace {

constexpr Millis kWorkerWatchPause{20};
// A unit restarted into its application answers nothing for a moment; the
// control panel, restarted last, carries every later answer.
constexpr Millis kSettleBeforeConfirm{1500};
constexpr int kUnitColumn = 8;
constexpr int kVersionColumn = 19;
constexpr int kResultColumn = 17;

const char* ResultText(UnitResult result) {
  switch (result) {
    case UnitResult::NotStarted: return "not started";
    case UnitResult::AlreadyCurrent: return "already current";
    case UnitResult::Upgraded: return "upgraded";
    case UnitResult::Failed: return "failed";
  }
  return "?";
}

// One unit's upgrade through the launcher the window uses. False when it did
// not end in success; `removed` says whether the device went away.
bool UpgradeOneUnit(Session& session, std::size_t target, const FirmwareImage& image, bool& removed) {
  const int index = static_cast<int>(target);
  session.Terminal().SetPages(image.PageCount(), index == kPanelTargetIndex ? 0 : 2);
  UpgradeLauncher launcher(session.Device(), session.Port());
  session.Terminal().SetPhaseSource([&launcher, index, pages = image.PageCount()](std::uint32_t position)
                                        -> std::optional<ProgressPhase> {
    const std::shared_ptr<const UpgradeRun> run = launcher.LastRun();
    if (!run) return std::nullopt;
    const PhaseAt at = UpgradePhaseAt(index, run->step.value.load(), position, pages);
    return ProgressPhase{PhaseKeyword(at.phase), PhaseText(at), at.page, at.pages};
  });
  launcher.SetPageSumOutput(nullptr);
  const LaunchOutcome launch = launcher.OnUpgrade(index, image, session.TargetNames());
  while (launcher.IsRunning()) {
    session.PumpRemovals();
    if (session.DeviceRemoved()) {
      // As for a single upgrade: nothing is left to talk to, and the worker
      // must not be waited for until its time limit.
      removed = true;
      session.Error("the device was removed during the upgrade of the " + std::string(kUnitNames[target]));
      const int exit = session.Finish("upgrade", kExitNoDevice);
      session.Out().flush();
      session.Err().flush();
      RestoreConsole();
      std::_Exit(exit);
    }
    RealClock().Sleep(kWorkerWatchPause);
  }
  launcher.WaitUntilIdle();
  session.Terminal().SetPhaseSource({});
  session.Terminal().FinishProgress();
  session.PumpRemovals();
  removed = session.DeviceRemoved();
  return launch.result == LaunchResult::Started && launcher.LastRunEnd() == RunEnd::Done && !removed;
}

std::string VersionOrNone(const std::optional<UnitVersion>& version) {
  return version ? FormatUnitVersion(*version) : "no answer";
}

std::string Confirmation(const UnitRow& row) {
  if (row.result == UnitResult::Failed || row.result == UnitResult::NotStarted) return "-";
  return row.confirmed ? "confirmed" : "version not confirmed";
}

void RecordRows(Session& session, const ReleaseCheck& check, const DeviceInventory& before,
                std::vector<UnitRow>& rows) {
  for (UnitRow& row : rows) {
    if (row.result != UnitResult::Upgraded && row.result != UnitResult::Failed) continue;
    HistoryRecord& record = row.history;
    for (std::size_t target = 0; target < before.units.size(); ++target)
      if (before.units[target].version)
        record.versionsBefore.emplace_back(kUnitNames[target], FormatUnitVersion(*before.units[target].version));
    const ReleaseUnitCheck& unit = *check.For(row.plan.target);
    record.imageName = unit.image->entry;
    record.imageSha256 = unit.fileSha256;
    record.releaseName = check.release.name;
    record.releaseSha256 = check.fileSha256;
    record.targetVersion = FormatUnitVersion(row.plan.release);
    if (row.result == UnitResult::Upgraded) {
      record.verified.emplace_back(VerifiedByRun(row.plan.target));
      if (row.confirmed) record.verified.emplace_back("version confirmed");
    }
    record.outcome = row.result == UnitResult::Failed ? "failed" : row.confirmed ? "done" : "version not confirmed";
    record.durationMs = row.durationMs;
    RecordHistory(session, record);
  }
}

}  // namespace

void PrintReleaseRows(Session& session, const std::vector<UnitRow>& rows) {
  if (session.Options().json) {
    for (const UnitRow& row : rows) {
      JsonLine line;
      line.Add("event", "unit")
          .Add("unit", kUnitNames[row.plan.target])
          .Add("before", VersionOrNone(row.plan.current))
          .Add("release", FormatUnitVersion(row.plan.release))
          .Add("plan", PlanActionText(row.plan.action))
          .Add("result", ResultText(row.result))
          .Add("after", VersionOrNone(row.after))
          .Add("confirmed", row.confirmed)
          .Add("durationMs", static_cast<long long>(row.durationMs));
      session.Out() << line.Str() << '\n';
    }
    return;
  }
  std::ostream& out = session.Out();
  out << std::left << std::setw(kUnitColumn) << "unit" << std::setw(kVersionColumn) << "before"
      << std::setw(kVersionColumn) << "release" << std::setw(kResultColumn) << "result"
      << std::setw(kVersionColumn) << "now" << "confirmation\n";
  for (const UnitRow& row : rows) {
    out << std::setw(kUnitColumn) << kUnitNames[row.plan.target] << std::setw(kVersionColumn)
        << VersionOrNone(row.plan.current) << std::setw(kVersionColumn) << FormatUnitVersion(row.plan.release)
        << std::setw(kResultColumn) << ResultText(row.result) << std::setw(kVersionColumn) << VersionOrNone(row.after)
        << Confirmation(row) << '\n';
  }
}

ReleaseUpgrade UpgradeRelease(Session& session, const ReleaseCheck& check, bool force) {
  ReleaseUpgrade upgrade;
  const DeviceInventory before = ReadInventory(session.Device());
  upgrade.commandMode = before.commandMode;
  if (!before.commandMode) return upgrade;
  std::vector<UnitRow>& rows = upgrade.rows;
  for (const PlannedUnit& plan : PlanRelease(check, before, force)) {
    UnitRow row;
    row.plan = plan;
    if (plan.action == PlanAction::AlreadyCurrent) row.result = UnitResult::AlreadyCurrent;
    rows.push_back(row);
  }

  for (UnitRow& row : rows) {
    if (row.result == UnitResult::AlreadyCurrent) continue;
    if (!session.Options().json)
      session.Out() << "Upgrading the " << kUnitNames[row.plan.target] << " to "
                    << FormatUnitVersion(row.plan.release) << '\n';
    const std::int64_t startMs = RealClock().NowMs();
    row.history = HistoryBase(session, row.plan.target);
    bool removed = false;
    const bool done = UpgradeOneUnit(session, row.plan.target, check.For(row.plan.target)->firmware, removed);
    row.durationMs = RealClock().NowMs() - startMs;
    row.result = done ? UnitResult::Upgraded : UnitResult::Failed;
    if (!done) {
      // The rest stays as it is: a device half on the old release is safer
      // than one whose next unit is written after an unexplained failure.
      upgrade.failed = true;
      break;
    }
  }

  RealClock().Sleep(kSettleBeforeConfirm);
  const DeviceInventory after = ReadInventory(session.Device());
  upgrade.confirmed = true;
  for (UnitRow& row : rows) {
    row.after = after.units[row.plan.target].version;
    row.confirmed = row.after && *row.after == row.plan.release;
    if (row.result != UnitResult::NotStarted && row.result != UnitResult::Failed && !row.confirmed)
      upgrade.confirmed = false;
  }
  RecordRows(session, check, before, rows);
  return upgrade;
}

int CmdUpgradeRelease(Session& session, const std::string& path, bool force) {
  // Everything about the file is settled before the device is touched.
  const std::optional<ReleaseCheck> check = CheckRelease(session, path);
  if (!check) return session.Finish("upgrade", kExitUsage);
  if (!check->Accepted()) {
    PrintReleaseCheck(session, *check);
    return session.Finish("upgrade", kExitUsage, std::nullopt,
                          {{"release", check->release.name}, {"accepted", false}});
  }
  if (!session.Link()) return session.Finish("upgrade", kExitNoDevice);

  const ReleaseUpgrade upgrade = UpgradeRelease(session, *check, force);
  if (!upgrade.commandMode) {
    session.Error("the control panel cannot enter command mode: the units' versions cannot be read");
    return session.Finish("upgrade", kExitFailed, std::nullopt, {{"release", check->release.name}});
  }
  const std::vector<UnitRow>& rows = upgrade.rows;
  const bool failed = upgrade.failed;
  const bool allConfirmed = upgrade.confirmed;
  PrintReleaseRows(session, rows);
  if (failed && !session.Options().json)
    session.Out() << "Stopped at the first failure: the units after it were not touched\n";
  std::size_t upgraded = 0;
  for (const UnitRow& row : rows) upgraded += row.result == UnitResult::Upgraded ? 1 : 0;
  const int exit = !failed && allConfirmed ? kExitOk : kExitFailed;
  return session.Finish("upgrade", exit, std::nullopt,
                        {{"release", check->release.name},
                         {"upgraded", static_cast<long long>(upgraded)},
                         {"failed", failed},
                         {"confirmed", allConfirmed}});
}

}  // namespace varlo::cli
