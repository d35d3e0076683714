/*
 * Checks a release archive, plans which units need it and carries the upgrade out through the
 * caller's hooks. CheckReleaseFile hashes and judges each image, PlanRelease sets the manifest's
 * versions against those the device reports, and RunRelease writes unit by unit, then reads the
 * versions back. A UnitRow collects one unit's plan, result and history along the way. RunRelease
 * does not ask Accepted() itself, so the caller has to do so before starting it.
 */
#include "station/release_run.h"

#include <cstdio>

#include "upgrade/maintenance.h"
#include "platform/log_line.h"
#include "platform/sha256.h"
#include "platform/utf8_file.h"
#include "protocol/command_set.h"
#include "protocol/units.h"
#include "upgrade/launch.h"
#include "upgrade/verified.h"

namespace varlo {

namespace {

// A unit restarted into its application answers nothing for a moment; the
// control panel, restarted last, carries every later answer.
constexpr Millis kSettleBeforeConfirm{1500};

// Called before the unit is written, so the record's time is that of the start. RecordUnit fills
// in the rest afterwards.
HistoryRecord RecordBase(const LinkedDevice& device, const std::string& program, std::size_t target) {
  HistoryRecord record;
  record.time = HistoryTimeNow();
  record.program = program;
  // Where the device sits, a name that outlives its node; the path when the
  // system names no location.
  record.deviceLocation = device.Location().empty() ? device.Path() : device.Location();
  record.deviceIdentity = device.IdText();
  record.unit = std::string(kUnitNames[target]);
  return record;
}

// A unit's record, handed over as soon as its run ended: a release cut
// short (the device pulled, the program stopped) keeps what it finished. The
// read-back after the last unit comes too late for it; the release's own
// result says whether the versions were confirmed.
void RecordUnit(const ReleaseCheck& check, const DeviceInventory& before, UnitRow& row, const ReleaseRunHooks& hooks) {
  HistoryRecord& record = row.history;
  // These are the versions of the whole device before the run, not just this unit's: the second
  // unit's record still shows the first one's old version. Units that reported none are left out.
  for (std::size_t target = 0; target < before.units.size(); ++target)
    if (before.units[target].version)
      record.versionsBefore.emplace_back(kUnitNames[target], FormatUnitVersion(*before.units[target].version));
  // Not null here: PlanRelease makes rows only for targets that For finds.
  const ReleaseUnitCheck& unit = *check.For(row.plan.target);
  record.imageName = unit.image->entry;
  record.imageSha256 = unit.fileSha256;
  record.releaseName = check.release.name;
  record.releaseSha256 = check.fileSha256;
  record.targetVersion = FormatUnitVersion(row.plan.release);
  record.signer = check.signer;
  // Needs `row.result` to be set already, since RowGuarantees lists nothing for a unit that was
  // not upgraded.
  record.verified = RowGuarantees(row);
  record.outcome = row.result == UnitResult::Failed ? "failed" : "done";
  record.durationMs = row.durationMs;
  if (hooks.record) hooks.record(record);
}

}  // namespace

bool ReleaseCheck::Accepted() const {
  for (const ReleaseUnitCheck& unit : units)
    if (!unit.Accepted()) return false;
  // A release without images passes the loop untouched, yet there is nothing in it to accept.
  return !units.empty();
}

const ReleaseUnitCheck* ReleaseCheck::For(std::size_t target) const {
  for (const ReleaseUnitCheck& unit : units)
    if (unit.image->target == target) return &unit;
  return nullptr;
}

std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path, std::size_t limit, std::string& why) {
  std::FILE* file = OpenRegularFileUtf8(path, why);
  if (!file) {
    why = "cannot open " + path + ": " + why;
    return std::nullopt;
  }
  // The extra byte reveals a file over the limit: with a limit of 4, a file of 4 bytes reads 4 and
  // passes, a longer one reads 5 and is refused.
  std::vector<std::uint8_t> bytes(limit + 1);
  const std::size_t read = std::fread(bytes.data(), 1, bytes.size(), file);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  // A read error is asked about first, because it can also leave zero bytes and would otherwise be
  // reported as an empty file.
  if (failed) why = "cannot read " + path;
  else if (read == 0) why = path + " is empty";
  else if (read > limit) why = path + " is larger than " + std::to_string(limit) + " bytes";
  if (failed || read == 0 || read > limit) return std::nullopt;
  bytes.resize(read);
  return bytes;
}

// `fileSize` keeps the length as shipped while `size` is taken after padding, so the padding has
// to sit between the two.
FirmwareImage PaddedReleaseImage(const std::vector<std::uint8_t>& bytes, const std::string& name) {
  FirmwareImage image;
  image.fileSize = static_cast<std::uint32_t>(bytes.size());
  image.bytes = bytes;
  PadToWholePages(image.bytes);
  image.size = static_cast<std::uint32_t>(image.bytes.size());
  image.filePath = name;
  image.loaded = image.size > 0;
  return image;
}

std::optional<std::string> ReleaseImageRefusal(std::size_t target, const FirmwareImage& image) {
  if (const auto refusal = ImageRefusal(static_cast<int>(target), image)) return std::string(WithoutLineEnd(*refusal));
  return std::nullopt;
}

std::optional<ReleaseCheck> CheckReleaseFile(const std::string& path, std::string& error) {
  ReleaseRead read = ReadRelease(path);
  if (!read.release) {
    error = read.error;
    return std::nullopt;
  }
  ReleaseCheck check;
  check.release = std::move(*read.release);
  check.fileSha256 = std::move(read.fileSha256);
  // By reference, because each unit keeps a pointer into this vector. The images must therefore
  // not be added to or replaced afterwards; moving the vector leaves its elements in place.
  for (const ReleaseImage& image : check.release.images) {
    ReleaseUnitCheck unit;
    unit.image = &image;
    unit.firmware = PaddedReleaseImage(image.bytes, image.entry);
    // Two hashes: this one, of the bytes as shipped, is what the manifest answers for; the next
    // covers the padded bytes. A mismatch is only noted, so the remaining images are still
    // checked.
    unit.fileSha256 = Sha256Hex(image.bytes);
    unit.imageSha256 = Sha256Hex(std::span(unit.firmware.bytes.data(), unit.firmware.size));
    unit.sha256Matches = unit.fileSha256 == image.sha256;
    if (!unit.firmware.loaded) unit.refusal = "the image is empty";
    else unit.refusal = ReleaseImageRefusal(image.target, unit.firmware);
    check.units.push_back(std::move(unit));
  }
  return check;
}

std::vector<PlannedUnit> PlanRelease(const ReleaseCheck& check, const DeviceInventory& inventory, bool force) {
  std::vector<PlannedUnit> plan;
  // The rows follow the upgrade order, not the archive's. A unit the release has no image for gets
  // no row.
  for (std::size_t target : kReleaseUpgradeOrder) {
    const ReleaseUnitCheck* unit = check.For(target);
    if (!unit) continue;
    PlannedUnit planned;
    planned.target = target;
    planned.current = inventory.units[target].version;
    planned.release = unit->image->version;
    const bool current = planned.current && *planned.current == planned.release;
    // For a unit on version 5, release 4 is a downgrade even with `force`, 5 is already current
    // unless `force` makes it an upgrade, and 6 is an upgrade. A unit that reports no version is
    // upgraded.
    planned.action = IsDowngrade(planned)  ? PlanAction::Downgrade
                     : current && !force ? PlanAction::AlreadyCurrent
                                         : PlanAction::Upgrade;
    plan.push_back(planned);
  }
  return plan;
}

const char* PlanActionText(PlanAction action) {
  switch (action) {
    case PlanAction::Upgrade: return "upgrade";
    case PlanAction::AlreadyCurrent: return "already current";
    case PlanAction::Downgrade: return "downgrade";
  }
  return "?";
}

bool IsDowngrade(const PlannedUnit& unit) {
  // A unit without its application reports no version worth keeping.
  return unit.current && *unit.current != kNoApplicationVersion && unit.release < *unit.current;
}

const char* UnitResultText(UnitResult result) {
  switch (result) {
    case UnitResult::NotStarted: return "not started";
    case UnitResult::AlreadyCurrent: return "already current";
    case UnitResult::Upgraded: return "upgraded";
    case UnitResult::Failed: return "failed";
  }
  return "?";
}

std::string DowngradeRefusal(const std::vector<UnitRow>& rows) {
  std::string units;
  for (const UnitRow& row : rows) {
    if (row.plan.action != PlanAction::Downgrade) continue;
    // `current` can be read without a test, because IsDowngrade is true only for a unit that
    // reported a version.
    units += std::string(units.empty() ? "" : ", ") + std::string(kUnitNames[row.plan.target]) + " runs " +
             FormatUnitVersion(*row.plan.current) + ", the release has " + FormatUnitVersion(row.plan.release);
  }
  return "downgrade refused (" + units + "): nothing was written; --allow-older allows it";
}

// A unit that was already current is judged by the read-back as well, although nothing was written
// to it.
const char* ConfirmationText(const UnitRow& row) {
  if (row.result == UnitResult::Failed || row.result == UnitResult::NotStarted) return "-";
  return row.confirmed ? "confirmed" : "version not confirmed";
}

std::vector<std::string> RowGuarantees(const UnitRow& row) {
  std::vector<std::string> guarantees;
  // A unit already current earns no guarantee, since this run wrote and verified nothing on it.
  if (row.result != UnitResult::Upgraded) return guarantees;
  guarantees.emplace_back(VerifiedKeyword(VerifiedFor(static_cast<int>(row.plan.target), true)));
  if (row.confirmed) guarantees.emplace_back(kVersionConfirmedKeyword);
  return guarantees;
}

ReleaseUpgrade RunRelease(LinkedDevice& device, const ReleaseCheck& check, bool force, Clock& clock,
                          const ReleaseRunHooks& hooks) {
  ReleaseUpgrade upgrade;
  const DeviceInventory before = ReadInventory(device);
  upgrade.commandMode = before.commandMode;
  // Without command mode the result goes back with no rows, and no hook has been called.
  if (!before.commandMode) return upgrade;
  std::vector<UnitRow>& rows = upgrade.rows;
  for (const PlannedUnit& plan : PlanRelease(check, before, force)) {
    UnitRow row;
    row.plan = plan;
    if (plan.action == PlanAction::AlreadyCurrent) row.result = UnitResult::AlreadyCurrent;
    rows.push_back(row);
  }
  // Comes before the downgrade test, so the caller sees the plan even when the run is refused.
  if (hooks.planned) hooks.planned(rows);
  // The whole plan is looked through before the first write: a single downgrade stops the run
  // while every unit is still untouched.
  for (const UnitRow& row : rows)
    if (row.plan.action == PlanAction::Downgrade && !hooks.allowOlder) {
      upgrade.downgradeRefused = true;
      return upgrade;
    }

  for (UnitRow& row : rows) {
    if (row.result == UnitResult::AlreadyCurrent) continue;
    if (hooks.unitStarting) hooks.unitStarting(row);
    const std::int64_t startMs = clock.NowMs();
    row.history = RecordBase(device, hooks.program, row.plan.target);
    // A missing `upgradeUnit` hook counts as a failure, not as a success.
    const bool done = hooks.upgradeUnit && hooks.upgradeUnit(row.plan.target, check.For(row.plan.target)->firmware);
    row.durationMs = clock.NowMs() - startMs;
    // Result and duration must be in the row before RecordUnit, which copies both into the history
    // record.
    row.result = done ? UnitResult::Upgraded : UnitResult::Failed;
    RecordUnit(check, before, row, hooks);
    if (hooks.unitEnded) hooks.unitEnded(row);
    if (!done) {
      // The rest stays as it is: a device half on the old release is safer
      // than one whose next unit is written after an unexplained failure.
      upgrade.failed = true;
      // Leaves only the loop: the read-back below still runs, so the rows show what the units
      // report after a failure.
      break;
    }
  }

  clock.Sleep(kSettleBeforeConfirm);
  const DeviceInventory after = ReadInventory(device);
  // Starts true and is cleared by any upgraded or already current unit whose version does not
  // match. Failed and unstarted units do not clear it: if one unit is confirmed and the next
  // fails, `confirmed` and `failed` are both true, so callers must look at both.
  upgrade.confirmed = true;
  for (UnitRow& row : rows) {
    row.after = after.units[row.plan.target].version;
    // A unit that gives no version after the run counts as not confirmed.
    row.confirmed = row.after && *row.after == row.plan.release;
    if (row.result != UnitResult::NotStarted && row.result != UnitResult::Failed && !row.confirmed)
      upgrade.confirmed = false;
  }
  return upgrade;
}

}  // namespace varlo
