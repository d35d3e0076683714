// The whole-device commands: the inventory, release files, the upgrade of a
// whole release and the history of upgrades, on the tool's one device; the
// release run itself is the app layer's, which a station shares.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "station/release_run.h"
#include "history/upgrade_history.h"
#include "cli/session.h"
#include "panel/inventory.h"
#include "release/release_file.h"
#include "release/release_signature.h"
#include "upgrade/firmware_image.h"
#include "upgrade/launch.h"

namespace CLI {
class App;
}

namespace varlo::cli {

// The inventory as fields of a JSON result, and as a table.
std::vector<ResultField> InventoryFields(const DeviceInventory& inventory);
void PrintInventory(std::ostream& out, const DeviceInventory& inventory);
// Every unit answered both questions.
bool InventoryComplete(const DeviceInventory& inventory);

int CmdVersions(Session& session);
// `versions --device all`: every free matching device's inventory, one
// device after another, each by its own link; claimed ones are named and
// left alone.
int CmdVersionsAll(Session& session);

// What a release run may take beyond a trusted signature and a later version.
struct ReleasePermissions {
  bool allowUnsigned = false;  // unsigned, or signed by a key not trusted here
  bool allowOlder = false;     // units that run a later version than the release's
};

// Reads `path`, checks its signature against the trusted keys (said first)
// and checks every image; none (with the reason said) when the file is no
// readable release or its signature refuses it.
std::optional<ReleaseCheck> CheckRelease(Session& session, const std::string& path, bool allowUnsigned);
// Prints what the release holds and what the check found.
void PrintReleaseCheck(Session& session, const ReleaseCheck& check);

struct ReleaseCreateArgs {
  std::array<std::string, 4> files;     // per target; empty: not in the release
  std::array<std::string, 4> versions;  // per target
  std::string name;
  std::string output;
  std::string signKey;  // secret key file to sign with; unsigned when empty
};

// The secret key in `path`, bounded and parsed; none (with the reason said,
// never the key) when it is not one.
std::optional<SecretKey> LoadSecretKey(Session& session, const std::string& path);
// The signature entry that signs ManifestText(release) with `key`.
std::string SignatureEntry(const SecretKey& key, const Release& release);
// `release keygen -o NAME`: NAME.key (the secret, readable by its owner
// only, never written over) and NAME.pub; `comment` names the signer.
int CmdReleaseKeygen(Session& session, const std::string& name, const std::string& comment);
// `release sign KEY RELEASE`: signs an accepted release in place.
int CmdReleaseSign(Session& session, const std::string& keyPath, const std::string& path);

// Upgrades the session's linked device with an accepted release: reads the
// versions, upgrades every planned unit in order, stops at the first
// failure, reads the versions again and records each upgraded unit in the
// history. A device removed during a unit's upgrade ends the process, as a
// single upgrade does.
ReleaseUpgrade UpgradeRelease(Session& session, const ReleaseCheck& check, bool force, bool allowOlder);
// The result as one table, or one JSON line per unit.
void PrintReleaseRows(Session& session, const std::vector<UnitRow>& rows);

int CmdReleaseCreate(Session& session, const ReleaseCreateArgs& args);
// `plan`: also read the device's versions and print the plan.
int CmdCheckRelease(Session& session, const std::string& path, bool plan, const ReleasePermissions& permissions);
int CmdUpgradeRelease(Session& session, const std::string& path, bool force, const ReleasePermissions& permissions);

// Appends `record`; a history that cannot be written is said once, and
// fails nothing.
void RecordHistory(Session& session, const HistoryRecord& record);

// The record of a single image's upgrade whose launch got as far as the
// device (a refusal before it asked anything is no upgrade).
void RecordUnitUpgrade(Session& session, int target, const FirmwareImage& image, const UpgradeLauncher& launcher,
                       bool done, std::int64_t durationMs);

// `device`: only the records of this device location; `since`: only records
// at or after this UTC time (a date or "YYYY-MM-DDTHH:MM:SSZ").
int CmdHistory(Session& session, const std::optional<std::string>& device, const std::string& since);

}  // namespace varlo::cli
