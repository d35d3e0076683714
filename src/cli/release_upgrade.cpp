// A whole release onto one device: the check, the plan, each unit's own
// upgrade one after another, and the versions read again at the end.
#include <iomanip>

#include "upgrade/upgrade_phase.h"
#include "cli/console.h"
#include "cli/json_line.h"
#include "cli/release_cli.h"
#include "cli/unit_rows.h"
#include "upgrade/launch.h"

namespace varlo::cli {

namespace {

// The pause between two looks at a running upgrade, so a removal is handled within about 20 ms of
// being noticed.
constexpr Millis kWorkerWatchPause{20};
// The column widths are minimums: "unit" is filled up to 8 characters, while a longer text pushes
// the rest of its row to the right.
constexpr int kUnitColumn = 8;
constexpr int kVersionColumn = 19;
constexpr int kResultColumn = 17;

// One unit's upgrade through the launcher the window uses. False when it did
// not end in success; `removed` says whether the device went away.
bool UpgradeOneUnit(Session& session, std::size_t target, const FirmwareImage& image, bool& removed) {
  const int index = static_cast<int>(target);
  session.Terminal().SetPages(image.PageCount(), index == kPanelTargetIndex ? 0 : 2);
  UpgradeLauncher launcher(session.Device(), session.Port());
  // Set before the launch, so that the progress of the run has its phases from the start, and
  // cleared again below so that the next unit does not inherit them.
  session.Terminal().SetPhaseSource(UnitPhases(index, image.PageCount()));
  launcher.SetPageSumOutput(nullptr);
  const LaunchOutcome launch = launcher.Launch(index, image, session.TargetNames());
  // A removal ends the unit's run at once (its worker sees its device
  // gone); the release then stops there and says what it finished.
  while (launcher.IsRunning()) {
    // This thread only waits here, so it has to handle the removal events itself while the workers
    // run.
    session.PumpRemovals();
    RealClock().Sleep(kWorkerWatchPause);
  }
  // The result is read only after the workers are idle; before that it could still change.
  launcher.WaitUntilIdle();
  const std::optional<RunResult> result = session.Terminal().LastResult();
  session.Terminal().SetPhaseSource({});
  session.Terminal().FinishProgress();
  // Catches a removal that arrived after the loop's last turn, so that DeviceRemoved is current
  // when it is read.
  session.PumpRemovals();
  removed = session.DeviceRemoved();
  // A removal makes the unit fail even when its run ended in Done.
  return launch.result == LaunchResult::Started && result && result->end == RunEnd::Done && !removed;
}

}  // namespace

// With JSON each row becomes an object of its own and no header is written, so an empty list
// prints nothing; the table prints its header even then.
void PrintReleaseRows(Session& session, const std::vector<UnitRow>& rows) {
  if (session.Options().json) {
    for (const UnitRow& row : rows) {
      JsonLine line;
      line.Add("event", "unit");
      AddUnitRow(line, row).Add("durationMs", static_cast<long long>(row.durationMs));
      session.Out() << line.Str() << '\n';
    }
    return;
  }
  std::ostream& out = session.Out();
  // std::left stays set on the stream, but setw holds for the next item only, which is why each
  // cell sets its width again.
  out << std::left << std::setw(kUnitColumn) << "unit" << std::setw(kVersionColumn) << "before"
      << std::setw(kVersionColumn) << "release" << std::setw(kResultColumn) << "result"
      << std::setw(kVersionColumn) << "now" << "confirmation\n";
  for (const UnitRow& row : rows) {
    out << std::setw(kUnitColumn) << kUnitNames[row.plan.target] << std::setw(kVersionColumn)
        << VersionOrNone(row.plan.current) << std::setw(kVersionColumn) << FormatUnitVersion(row.plan.release)
        << std::setw(kResultColumn) << UnitResultText(row.result) << std::setw(kVersionColumn) << VersionOrNone(row.after)
        << ConfirmationText(row) << '\n';
  }
}

// Supplies the command line's part of a release run as hooks and leaves the order of the units to
// RunRelease. The hooks hold the session by reference, so they must not outlive it.
ReleaseUpgrade UpgradeRelease(Session& session, const ReleaseCheck& check, bool force, bool allowOlder) {
  ReleaseRunHooks hooks;
  hooks.allowOlder = allowOlder;
  hooks.upgradeUnit = [&session](std::size_t target, const FirmwareImage& image) {
    // The flag is dropped here: a removal already makes the unit fail, and CmdUpgradeRelease asks
    // the session about it afterwards.
    bool removed = false;
    return UpgradeOneUnit(session, target, image, removed);
  };
  hooks.unitStarting = [&session](const UnitRow& row) {
    // Kept out of JSON output, where a plain line would break up the objects.
    if (!session.Options().json)
      session.Out() << "Upgrading the " << kUnitNames[row.plan.target] << " to " << FormatUnitVersion(row.plan.release)
                    << '\n';
  };
  hooks.record = [&session](const HistoryRecord& record) { RecordHistory(session, record); };
  return RunRelease(session.Device(), check, force, RealClock(), hooks);
}

// Each early return ends through Finish with its own exit code: usage for a file that is not
// accepted or a refused downgrade, no device without a link, failed when command mode cannot be
// entered.
int CmdUpgradeRelease(Session& session, const std::string& path, bool force, const ReleasePermissions& permissions) {
  // Everything about the file is settled before the device is touched.
  const std::optional<ReleaseCheck> check = CheckRelease(session, path, permissions.allowUnsigned);
  // CheckRelease has already said the reason, so nothing is added here.
  if (!check) return session.Finish("upgrade", kExitUsage);
  if (!check->Accepted()) {
    PrintReleaseCheck(session, *check);
    return session.Finish("upgrade", kExitUsage, std::nullopt,
                          {{"release", check->release.name}, {"accepted", false}});
  }
  if (!session.Link()) return session.Finish("upgrade", kExitNoDevice);

  const ReleaseUpgrade upgrade = UpgradeRelease(session, *check, force, permissions.allowOlder);
  session.PumpRemovals();
  const bool removed = session.DeviceRemoved();
  if (!upgrade.commandMode) {
    session.Error("the control panel cannot enter command mode: the units' versions cannot be read");
    return session.Finish("upgrade", kExitFailed, std::nullopt,
                          {{"release", check->release.name}, {"signer", check->signer}});
  }
  // The rows are printed first, so the user sees the versions behind the refusal.
  if (upgrade.downgradeRefused) {
    PrintReleaseRows(session, upgrade.rows);
    session.Error(DowngradeRefusal(upgrade.rows));
    return session.Finish("upgrade", kExitUsage, std::nullopt,
                          {{"release", check->release.name}, {"signer", check->signer}, {"downgrade", true}});
  }
  const std::vector<UnitRow>& rows = upgrade.rows;
  const bool failed = upgrade.failed;
  const bool allConfirmed = upgrade.confirmed;
  PrintReleaseRows(session, rows);
  if (failed && !session.Options().json)
    session.Out() << "Stopped at the first failure: the units after it were not touched\n";
  std::size_t upgraded = 0;
  // Counts only the units upgraded in this run: one Upgraded row and one Failed row give 1.
  for (const UnitRow& row : rows) upgraded += row.result == UnitResult::Upgraded ? 1 : 0;
  std::string removedDuring;
  // The run stops at its first failure, so this finds the unit that was being upgraded. With no
  // failed row the name stays empty and the message leaves the unit out.
  for (const UnitRow& row : rows)
    if (row.result == UnitResult::Failed) removedDuring = kUnitNames[row.plan.target];
  if (removed)
    session.Error("the device was removed during the upgrade" +
                  (removedDuring.empty() ? std::string() : " of the " + removedDuring));
  // Removal outranks the rest: units that were all upgraded and confirmed still give kExitNoDevice
  // if the device is gone by now. Without a removal, success needs both no failure and confirmed
  // versions.
  const int exit = removed ? kExitNoDevice : !failed && allConfirmed ? kExitOk : kExitFailed;
  return session.Finish("upgrade", exit, std::nullopt,
                        {{"release", check->release.name},
                         {"signer", check->signer},
                         {"upgraded", static_cast<long long>(upgraded)},
                         {"failed", failed},
                         {"confirmed", allConfirmed}});
}

}  // namespace varlo::cli
