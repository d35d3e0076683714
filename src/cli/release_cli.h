// The whole-device commands: the inventory, release files, the upgrade of a
// whole release and the history of upgrades. The per-device parts take a
// Session so that a station can run them for each of its devices.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/upgrade_history.h"
#include "cli/session.h"
#include "panel/inventory.h"
#include "release/release_file.h"
#include "upgrade/firmware_image.h"
#include "upgrade/launch.h"

namespace varlo::cli {

// The inventory as fields of a JSON result, and as a table.
std::vector<ResultField> InventoryFields(const DeviceInventory& inventory);
void PrintInventory(std::ostream& out, const DeviceInventory& inventory);
// Every unit answered both questions.
bool InventoryComplete(const DeviceInventory& inventory);

int CmdVersions(Session& session);

// One image of a release, looked at before any device is touched.
struct ReleaseUnitCheck {
  const ReleaseImage* image = nullptr;
  FirmwareImage firmware;         // padded to whole pages, as an upgrade sends it
  std::string fileSha256;         // of the bytes as shipped
  std::string imageSha256;        // of the padded image
  bool sha256Matches = false;     // the manifest's SHA-256 is the bytes'
  std::optional<std::string> refusal;  // the upgrade's own refusal, without "\r\n"
  bool Accepted() const { return sha256Matches && !refusal && firmware.loaded; }
};

// Moves, never copies: the units point into the release's images, which a
// move keeps in place and a copy would not.
struct ReleaseCheck {
  ReleaseCheck() = default;
  ReleaseCheck(ReleaseCheck&&) = default;
  ReleaseCheck& operator=(ReleaseCheck&&) = default;
  ReleaseCheck(const ReleaseCheck&) = delete;
  ReleaseCheck& operator=(const ReleaseCheck&) = delete;

  Release release;
  std::string fileSha256;  // of the release file itself
  std::vector<ReleaseUnitCheck> units;  // in target order
  bool Accepted() const;
  const ReleaseUnitCheck* For(std::size_t target) const;
};

// Reads `path` and checks every image; none (with the reason said) when the
// file is no readable release.
std::optional<ReleaseCheck> CheckRelease(Session& session, const std::string& path);
// Prints what the release holds and what the check found.
void PrintReleaseCheck(Session& session, const ReleaseCheck& check);

// The order a release upgrades its units in, and the plan for one unit.
inline constexpr std::array<std::size_t, 4> kReleaseUpgradeOrder = {1, 2, 3, 0};
enum class PlanAction { Upgrade, AlreadyCurrent };
struct PlannedUnit {
  std::size_t target = 0;
  std::optional<UnitVersion> current;
  UnitVersion release{};
  PlanAction action = PlanAction::Upgrade;
};
// The units of `check` in upgrade order; with `force`, all are upgraded.
std::vector<PlannedUnit> PlanRelease(const ReleaseCheck& check, const DeviceInventory& inventory, bool force);
const char* PlanActionText(PlanAction action);

struct ReleaseCreateArgs {
  std::array<std::string, 4> files;     // per target; empty: not in the release
  std::array<std::string, 4> versions;  // per target
  std::string name;
  std::string output;
};

// How one unit of a release upgrade came out.
enum class UnitResult { NotStarted, AlreadyCurrent, Upgraded, Failed };
struct UnitRow {
  PlannedUnit plan;
  UnitResult result = UnitResult::NotStarted;
  std::optional<UnitVersion> after;  // as read once the upgrade ended
  bool confirmed = false;            // `after` is the release's version
  std::int64_t durationMs = 0;
  HistoryRecord history;
};
struct ReleaseUpgrade {
  bool commandMode = false;  // false: nothing was planned or written
  std::vector<UnitRow> rows;  // in upgrade order
  bool failed = false;        // a unit failed; those after it were not started
  bool confirmed = false;     // every unit not failed or left reports its release version
};

// Upgrades the session's linked device with an accepted release: reads the
// versions, upgrades every planned unit in order, stops at the first
// failure, reads the versions again and records each upgraded unit in the
// history. A device removed during a unit's upgrade ends the process, as a
// single upgrade does.
ReleaseUpgrade UpgradeRelease(Session& session, const ReleaseCheck& check, bool force);
// The result as one table, or one JSON line per unit.
void PrintReleaseRows(Session& session, const std::vector<UnitRow>& rows);

int CmdReleaseCreate(Session& session, const ReleaseCreateArgs& args);
// `plan`: also read the device's versions and print the plan.
int CmdCheckRelease(Session& session, const std::string& path, bool plan);
int CmdUpgradeRelease(Session& session, const std::string& path, bool force);

// A record of an upgrade on the session's device, with what every record
// holds filled in.
HistoryRecord HistoryBase(Session& session, std::size_t target);
// Appends `record`; a history that cannot be written is said once, and
// fails nothing.
void RecordHistory(Session& session, const HistoryRecord& record);
// What a unit's own run checks on its way: the flash CRC, or the control
// panel's page acknowledgements.
const char* VerifiedByRun(std::size_t target);

// The record of a single image's upgrade whose launch got as far as the
// device (a refusal before it asked anything is no upgrade).
void RecordUnitUpgrade(Session& session, int target, const FirmwareImage& image, const UpgradeLauncher& launcher,
                       bool done, std::int64_t durationMs);

// `device`: only the records of this device location; `since`: only records
// at or after this UTC time (a date or "YYYY-MM-DDTHH:MM:SSZ").
int CmdHistory(Session& session, const std::optional<std::string>& device, const std::string& since);

}  // namespace varlo::cli
