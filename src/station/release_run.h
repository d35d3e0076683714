// A whole release onto one device: the check of the file before any device
// is touched, the plan against the device's versions, each unit's upgrade one
// after another, and the versions read again at the end. The command-line
// tool runs it on its one device; a station runs it on each of its devices.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "history/upgrade_history.h"
#include "link/linked_device.h"
#include "panel/inventory.h"
#include "release/release_file.h"
#include "upgrade/firmware_image.h"

namespace varlo {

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
  // Who signed it, as results and records name it (SignerText); empty until
  // the signature was checked.
  std::string signer;
  std::vector<ReleaseUnitCheck> units;  // in target order
  bool Accepted() const;
  const ReleaseUnitCheck* For(std::size_t target) const;
};

// Reads `path` and checks every image; none, with `error` saying why, when
// the file is no readable release.
std::optional<ReleaseCheck> CheckReleaseFile(const std::string& path, std::string& error);

// The whole file, when it is readable and holds 1 to `limit` bytes;
// otherwise none, with `why`.
std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path, std::size_t limit, std::string& why);
// The image an upgrade sends for `bytes`: padded with 0xFF to whole pages.
FirmwareImage PaddedReleaseImage(const std::vector<std::uint8_t>& bytes, const std::string& name);
// The upgrade's refusal of `image` for `target`, without its line end.
std::optional<std::string> ReleaseImageRefusal(std::size_t target, const FirmwareImage& image);

// The order a release upgrades its units in: the units behind the control
// panel first, the panel last, as its restart takes the link to them down.
inline constexpr std::array<std::size_t, 4> kReleaseUpgradeOrder = {1, 2, 3, 0};
// Versions are ordered by their six bytes, the first the most significant:
// a unit that runs a later version than the release's is a downgrade.
enum class PlanAction { Upgrade, AlreadyCurrent, Downgrade };
struct PlannedUnit {
  std::size_t target = 0;
  std::optional<UnitVersion> current;
  UnitVersion release{};
  PlanAction action = PlanAction::Upgrade;
};
// The units of `check` in upgrade order; with `force`, all are upgraded (a
// downgrade stays one: `force` does not allow it).
std::vector<PlannedUnit> PlanRelease(const ReleaseCheck& check, const DeviceInventory& inventory, bool force);
const char* PlanActionText(PlanAction action);  // "upgrade", "already current", "downgrade"
// A unit whose version is later than its release version.
bool IsDowngrade(const PlannedUnit& unit);

// How one unit of a release upgrade came out.
enum class UnitResult { NotStarted, AlreadyCurrent, Upgraded, Failed };
const char* UnitResultText(UnitResult result);  // "not started", "already current", "upgraded", "failed"
struct UnitRow {
  PlannedUnit plan;
  UnitResult result = UnitResult::NotStarted;
  std::optional<UnitVersion> after;  // as read once the upgrade ended
  bool confirmed = false;            // `after` is the release's version
  std::int64_t durationMs = 0;
  HistoryRecord history;
};
// The line that refuses a plan with a downgrade, naming the units.
std::string DowngradeRefusal(const std::vector<UnitRow>& rows);
// "confirmed", "version not confirmed", or "-" for a unit not upgraded.
const char* ConfirmationText(const UnitRow& row);
// The guarantees a row's unit met, as keywords of GuaranteeKeyword.
std::vector<std::string> RowGuarantees(const UnitRow& row);

struct ReleaseUpgrade {
  bool commandMode = false;  // false: nothing was planned or written
  std::vector<UnitRow> rows;  // in upgrade order
  bool failed = false;        // a unit failed; those after it were not started
  bool confirmed = false;     // every unit not failed or left reports its release version
  // The plan holds a downgrade and older versions were not allowed: no unit
  // was written.
  bool downgradeRefused = false;
  // Every planned unit succeeded and confirmed its version.
  bool Succeeded() const { return commandMode && !failed && confirmed; }
};

// What the front-end does for a release run.
struct ReleaseRunHooks {
  // Upgrades `target` with `image` on the device through the launcher the
  // window uses; true when the unit's run ended in success.
  std::function<bool(std::size_t target, const FirmwareImage& image)> upgradeUnit;
  // Told the plan once the versions were read, before any unit is written.
  std::function<void(const std::vector<UnitRow>& rows)> planned;
  // Told when a unit's upgrade starts (as planned) and when it ended.
  std::function<void(const UnitRow& row)> unitStarting;
  std::function<void(const UnitRow& row)> unitEnded;
  // Takes the history record of every unit upgraded or failed, as soon as
  // its run ended.
  std::function<void(const HistoryRecord& record)> record;
  std::string program = "varlo-iap";
  // Units planned as downgrades are written too; without it a plan that
  // holds one refuses the device's whole run before its first unit.
  bool allowOlder = false;
};

// Upgrades the linked `device` with an accepted release: reads the versions,
// upgrades every planned unit in order, stops at the first failure, reads
// the versions again (after a pause on `clock`); each upgraded or failed
// unit's record goes to the hooks when the unit's run ended. The caller owns
// the device meanwhile.
ReleaseUpgrade RunRelease(LinkedDevice& device, const ReleaseCheck& check, bool force, Clock& clock,
                          const ReleaseRunHooks& hooks);

}  // namespace varlo
