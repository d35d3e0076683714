/*
 * Describes a unit's upgrade as a HistoryRecord, stores it as a line of JSON and reads such lines
 * back. AppendHistory formats a record through HistoryLine and hands it to a locked append;
 * ReadHistory cuts the file at line feeds and gives each piece to ParseHistoryLine. No state is
 * kept between calls except the file itself. The key names in HistoryLine and ParseHistoryLine
 * must stay the same, because a key that is not found reads as an empty value and raises no error.
 */
#include "history/upgrade_history.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "link/linked_device.h"
#include "platform/clock.h"
#include "platform/locked_append.h"
#include "platform/sha256.h"
#include "platform/utf8_file.h"
#include "protocol/unit_version.h"
#include "upgrade/maintenance.h"
#include "protocol/units.h"
#include "upgrade/firmware_image.h"
#include "upgrade/launch.h"
#include "upgrade/verified.h"

namespace varlo {

namespace {
// Lines longer than this are no record of ours: the reader does not keep them.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
constexpr std::size_t kReadBlock = 64 * 1024;

// A missing key and a value of another type both give empty text; calling get on a non-string
// would throw.
std::string Text(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}
}  // namespace

std::string HistoryPath(const std::string& stateFolder) {
  // Without this an empty folder would give "/varlo-iap/history.jsonl", a path at the root of the
  // file system.
  if (stateFolder.empty()) return {};
  return stateFolder + "/" + kHistoryFolderName + "/" + kHistoryFileName;
}

std::string UserHistoryPath() { return HistoryPath(UserStateFolder()); }

std::string HistoryTimeNow() { return UtcTimestampNow(); }

// The release fields, targetVersion and signer are not set here and stay empty unless the caller
// fills them in.
HistoryRecord UnitUpgradeRecord(const LinkedDevice& device, std::string program, int targetIndex,
                                const FirmwareImage& image, const UpgradeRun* run, bool done,
                                std::int64_t durationMs) {
  HistoryRecord record;
  record.time = HistoryTimeNow();
  record.program = std::move(program);
  record.deviceLocation = device.Location().empty() ? device.Path() : device.Location();
  record.deviceIdentity = device.IdText();
  // An index outside the table leaves the unit name empty instead of reading past kUnitNames.
  if (targetIndex >= 0 && targetIndex < kTargetCount)
    record.unit = std::string(kUnitNames[static_cast<std::size_t>(targetIndex)]);
  if (run) {
    // The versions start at the second unit name: versions[0] belongs to kUnitNames[1]. Units
    // whose version was not read are left out.
    for (std::size_t i = 0; i < run->step.versions.size(); ++i)
      if (run->step.versions[i])
        record.versionsBefore.emplace_back(kUnitNames[i + 1], FormatUnitVersion(*run->step.versions[i]));
  }
  record.imageName = FirmwareFileName(image.filePath);
  // Hashes fileSize bytes, not the whole buffer, so anything held after the file's own content
  // does not change the fingerprint.
  record.imageSha256 = Sha256Hex(std::span(image.bytes.data(), image.fileSize));
  if (done) record.verified.emplace_back(VerifiedKeyword(VerifiedFor(targetIndex, true)));
  record.outcome = done ? "done" : "failed";
  record.durationMs = durationMs;
  return record;
}

std::string HistoryLine(const HistoryRecord& r) {
  nlohmann::json before = nlohmann::json::object();
  // A JSON object keeps its keys sorted and unique, so the units read back in name order, not in
  // the order of the vector.
  for (const auto& [unit, version] : r.versionsBefore) before[unit] = version;
  nlohmann::json object = {
      {"time", r.time},
      {"program", r.program},
      {"deviceLocation", r.deviceLocation},
      {"deviceIdentity", r.deviceIdentity},
      {"unit", r.unit},
      {"versionsBefore", before},
      {"imageName", r.imageName},
      {"imageSha256", r.imageSha256},
      {"releaseName", r.releaseName},
      {"releaseSha256", r.releaseSha256},
      {"targetVersion", r.targetVersion},
      {"signer", r.signer},
      {"verified", r.verified},
      {"outcome", r.outcome},
      {"durationMs", r.durationMs},
  };
  // Texts from the device may hold anything: replaced, never refused, so
  // the record is always written.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<HistoryRecord> ParseHistoryLine(const std::string& line) {
  // With exceptions turned off, broken JSON comes back as a discarded value, so a damaged line
  // costs only itself.
  const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  HistoryRecord r;
  r.time = Text(object, "time");
  r.unit = Text(object, "unit");
  // Time and unit are the minimum for a record; the other fields may be absent and keep their
  // defaults.
  if (r.time.empty() || r.unit.empty()) return std::nullopt;
  r.program = Text(object, "program");
  r.deviceLocation = Text(object, "deviceLocation");
  r.deviceIdentity = Text(object, "deviceIdentity");
  r.imageName = Text(object, "imageName");
  r.imageSha256 = Text(object, "imageSha256");
  r.releaseName = Text(object, "releaseName");
  r.releaseSha256 = Text(object, "releaseSha256");
  r.targetVersion = Text(object, "targetVersion");
  r.signer = Text(object, "signer");
  r.outcome = Text(object, "outcome");
  if (const auto before = object.find("versionsBefore"); before != object.end() && before->is_object())
    for (const auto& [unit, version] : before->items())
      if (version.is_string()) r.versionsBefore.emplace_back(unit, version.get<std::string>());
  if (const auto verified = object.find("verified"); verified != object.end() && verified->is_array())
    for (const auto& item : *verified)
      if (item.is_string()) r.verified.push_back(GuaranteeKeyword(item.get<std::string>()));
  // A duration that is missing or not an integer, such as 12.5, leaves the default of 0.
  if (const auto duration = object.find("durationMs"); duration != object.end() && duration->is_number_integer())
    r.durationMs = duration->get<std::int64_t>();
  return r;
}

std::string AppendHistory(const std::string& path, const HistoryRecord& record) {
  if (path.empty()) return "there is no folder for the history (no home folder)";
  return AppendLineLocked(path, HistoryLine(record));
}

std::vector<HistoryRecord> ReadHistory(const std::string& path) {
  std::vector<HistoryRecord> records;
  std::FILE* file = OpenRegularFileUtf8(path);
  // A file that cannot be opened gives the same empty list as a history without records.
  if (!file) return records;
  std::string line;
  bool tooLong = false;
  std::vector<char> block(kReadBlock);
  const auto finish = [&] {
    if (!tooLong)
      if (auto record = ParseHistoryLine(line)) records.push_back(std::move(*record));
    line.clear();
    tooLong = false;
  };
  // The partial line lives outside this loop, so a record split between two blocks is joined
  // again. A read error ends the loop like the end of the file, and the records found so far are
  // still returned.
  for (std::size_t got; (got = std::fread(block.data(), 1, block.size(), file)) > 0;) {
    for (std::size_t i = 0; i < got; ++i) {
      if (block[i] == '\n') {
        finish();
      } else if (line.size() < kMaxLineBytes) {
        // A line of exactly 65536 bytes is still kept; one more byte marks it too long. The rest
        // is then dropped up to the line feed, which bounds the memory a damaged file can take.
        line.push_back(block[i]);
      } else {
        tooLong = true;
      }
    }
  }
  std::fclose(file);
  // A last line without its end may be one a crash cut short; a whole
  // record that lacks only the line feed still parses.
  if (!line.empty()) finish();
  return records;
}

}  // namespace varlo
