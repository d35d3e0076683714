// The history of upgrades: one JSON line per upgrade of a unit, from the
// tool, the station and the window alike, in the user's state folder. Lines
// are appended whole under a lock (several programs may run at once); the
// reader skips what it cannot read, such as a line a crash cut short.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varlo {

struct LinkedDevice;
struct FirmwareImage;
struct UpgradeRun;

inline constexpr const char* kHistoryFolderName = "varlo-iap";
inline constexpr const char* kHistoryFileName = "history.jsonl";

struct HistoryRecord {
  std::string time;            // UTC, "2026-12-15T17:55:37Z"
  std::string program;         // "varlo-iap", "varlo-iap station", "Varlo_IAP"
  std::string deviceLocation;  // where the device was linked (its path)
  std::string deviceIdentity;  // what the device said it is (untrusted text)
  std::string unit;            // "panel", "master", "roll" or "yaw"
  // The versions read before the upgrade, unit name to "01.02.03.04.05.06".
  std::vector<std::pair<std::string, std::string>> versionsBefore;
  std::string imageName;
  std::string imageSha256;     // of the file as given, before any padding
  std::string releaseName;     // empty when the image came alone
  std::string releaseSha256;
  std::string targetVersion;   // the release's version of the unit, if any
  // Who signed the release: "KEYID (comment)", "unsigned (allowed)"; empty
  // for a single image and in records written before releases were signed.
  std::string signer;
  // Keywords of GuaranteeKeyword: "flash-crc" or "acknowledged-only", and
  // "version-confirmed"; older files' words are read as their keywords.
  std::vector<std::string> verified;
  std::string outcome;         // "done", "failed", "refused", "device removed"
  std::int64_t durationMs = 0;
};

// The history file: `stateFolder`/varlo-iap/history.jsonl; empty when there
// is no state folder.
std::string HistoryPath(const std::string& stateFolder);
// The same in the user's own state folder.
std::string UserHistoryPath();

// The current time as the records write it.
std::string HistoryTimeNow();

// The record of one unit's upgrade on `device` by `program`: the device's
// stable location (its path when the system names none), what it said it is,
// the versions the run read on its way, the image, and what the run verified.
// `run` is null when no run started.
HistoryRecord UnitUpgradeRecord(const LinkedDevice& device, std::string program, int targetIndex,
                                const FirmwareImage& image, const UpgradeRun* run, bool done,
                                std::int64_t durationMs);

// One line of JSON, ending in '\n'.
std::string HistoryLine(const HistoryRecord& record);
std::optional<HistoryRecord> ParseHistoryLine(const std::string& line);

// Empty on success, otherwise why the record could not be written.
std::string AppendHistory(const std::string& path, const HistoryRecord& record);

// Every readable record in the file, oldest first; nothing when there is no
// file. Lines that are not records are skipped.
std::vector<HistoryRecord> ReadHistory(const std::string& path);

}  // namespace varlo
