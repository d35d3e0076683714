// The whole-device commands: the inventory, release files, the upgrade of a
// whole release and the history of upgrades. The per-device parts take a
// Session so that a station can run them for each of its devices.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/session.h"
#include "panel/inventory.h"

namespace varlo::cli {

// The inventory as fields of a JSON result, and as a table.
std::vector<ResultField> InventoryFields(const DeviceInventory& inventory);
void PrintInventory(std::ostream& out, const DeviceInventory& inventory);
// Every unit answered both questions.
bool InventoryComplete(const DeviceInventory& inventory);

int CmdVersions(Session& session);

}  // namespace varlo::cli

#include "release/release_file.h"
#include "upgrade/firmware_image.h"

namespace varlo::cli {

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

struct ReleaseCheck {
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

int CmdReleaseCreate(Session& session, const ReleaseCreateArgs& args);
// `plan`: also read the device's versions and print the plan.
int CmdCheckRelease(Session& session, const std::string& path, bool plan);
int CmdUpgradeRelease(Session& session, const std::string& path, bool force);

}  // namespace varlo::cli

#include "app/upgrade_history.h"
#include "upgrade/launch.h"

namespace varlo::cli {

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
