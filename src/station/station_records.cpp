/*
 * Puts a station's results on disk as one text file per run plus two growing summaries, a CSV
 * table and JSON lines. Open makes the folder and starts both summaries; each ended run then
 * passes through Write, and Summary adds the closing JSON line. Every file is produced by
 * PublishWhole, which fills a temporary file and renames it into place, so adding a row means
 * copying the whole summary first. Two such copies running at once could lose a row, which is why
 * m_mutex is held around Extend.
 */
#include "station/station_records.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "platform/json_escape.h"
#include "platform/utf8_file.h"
#include "upgrade/restart_check.h"
#include "upgrade/verified.h"

namespace varlo {

namespace fs = std::filesystem;

namespace {

// The 15 columns must stay in the order in which Write joins its cells; nothing checks one against
// the other.
constexpr const char* kCsvHeader =
    "device,location,identity,target,state,result,verified,restart,master version,roll version,yaw version,"
    "image sha256,duration ms,started at,log file\n";

// Going through char8_t makes std::filesystem decode the bytes as UTF-8.
fs::path PathOf(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// Paths stay UTF-8 text: a path's narrow form is the code page on Windows.
std::string Join(const std::string& dir, const std::string& name) {
  // An empty folder gives a plain relative name; adding "/" here would point at the root instead.
  if (dir.empty()) return name;
  const char last = dir.back();
  // A separator of either kind is kept as it is: "logs" and "a.log" give "logs/a.log", and "logs\"
  // gives "logs\a.log".
  return last == '/' || last == '\\' ? dir + name : dir + "/" + name;
}

std::string Stamp() {
  const std::tm now = LocalTimeNow();
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &now);
  return text;
}

// Six bytes become two-digit hex joined by dots, such as "01.02.0A.00.00.10"; a version that was
// not read gives empty text.
std::string Version(const std::optional<std::array<std::uint8_t, 6>>& version) {
  if (!version) return {};
  std::string text;
  // Exactly enough for the longest part, ".FF" and its terminator.
  char part[4];
  for (std::size_t i = 0; i < version->size(); ++i) {
    std::snprintf(part, sizeof part, i ? ".%02X" : "%02X", (*version)[i]);
    text += part;
  }
  return text;
}

}  // namespace

// The text =1+1 becomes "'=1+1", and a"b becomes "a""b". The apostrophe is decided on the raw
// first character, so a leading tab gets one before the loop turns that tab into a space.
std::string CsvCell(const std::string& field) {
  std::string out = "\"";
  // A spreadsheet takes a cell that begins so as a formula; a device's
  // identity is the device's own text and must stay text.
  if (!field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos) out += '\'';
  // The control character test compares as unsigned: where char is signed, the bytes of a UTF-8
  // letter are negative and would be blanked out as well.
  for (char c : field) {
    if (c == '"') out += "\"\"";
    else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) out += ' ';  // one row, one line
    else out += c;
  }
  return out + "\"";
}

namespace {

// Fills a temporary of its own beside `path` (made new: two programs
// writing the same file never share one, and a link planted at its name is
// never followed), flushes it to the disk and renames it over `path`.
bool PublishWhole(const std::string& path, const std::function<bool(std::FILE*)>& fill) {
  std::string temporary;
  std::FILE* file = CreateUniqueTemporaryUtf8(path, temporary);
  if (!file) return false;
  // The flush has to come before the rename, or a power loss could leave the new name on a file
  // whose data never reached the disk.
  const bool written = fill(file) && FlushToDisk(file);
  // Closed even when filling failed, and its result counts too, because a write error may show up
  // only here. It also comes before the remove and the rename, which Windows can refuse on an open
  // file.
  const bool closed = std::fclose(file) == 0;
  std::error_code error;
  if (!written || !closed) {
    fs::remove(PathOf(temporary), error);
    return false;
  }
  fs::rename(PathOf(temporary), PathOf(path), error);
  return !error;
}

bool Put(std::FILE* file, const std::string& text) {
  // Empty text counts as success, since 0 bytes written equals a size of 0; Open starts the JSON
  // summary that way.
  return std::fwrite(text.data(), 1, text.size(), file) == text.size();
}

}  // namespace

bool ReplaceFileWhole(const std::string& path, const std::string& text) {
  return PublishWhole(path, [&text](std::FILE* file) { return Put(file, text); });
}

bool ExtendFileWhole(const std::string& path, const std::string& more) {
  // The rows so far are read back from the file rather than kept: a
  // station that runs a shift holds no more of them than one that just
  // started.
  return PublishWhole(path, [&path, &more](std::FILE* file) {
    bool copied = true;
    // The old file is closed again inside this callback, so it is no longer open when PublishWhole
    // renames over it.
    if (std::FILE* old = OpenRegularFileUtf8(path)) {
      char buffer[64 * 1024];
      std::size_t read = 0;
      while (copied && (read = std::fread(buffer, 1, sizeof buffer, old)) > 0)
        copied = std::fwrite(buffer, 1, read, file) == read;
      // fread returns 0 both at the end and on an error. Without this check a read error would
      // pass for the end, and a shortened copy would replace the rows.
      copied = copied && !std::ferror(old);
      std::fclose(old);
    }
    return copied && Put(file, more);
  });
}

std::unique_ptr<StationRecords> StationRecords::Open(const std::string& dir, std::string target, std::string firmware,
                                                     std::string& error) {
  std::error_code failure;
  // A folder that already exists is no error here.
  fs::create_directories(PathOf(dir), failure);
  // The order matters: a creation error skips the second test, which would overwrite `failure`, so
  // the message names the first cause. A path that exists but is no folder may leave `failure`
  // clear, and the message then ends after the folder's name.
  if (failure || !fs::is_directory(PathOf(dir), failure)) {
    error = "cannot use the log folder " + dir + (failure ? ": " + failure.message() : "");
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<StationRecords> records(new StationRecords(dir, std::move(target), std::move(firmware)));
  ReplaceFileWhole(records->m_csvPath, kCsvHeader);
  ReplaceFileWhole(records->m_jsonPath, {});
  // The CSV file's presence is the test that the folder takes new files.
  if (!fs::exists(PathOf(records->m_csvPath), failure)) {
    error = "cannot write in the log folder " + dir;
    return nullptr;
  }
  return records;
}

// The body uses m_dir because `dir` has been moved from by then. The names are fixed here, so both
// summaries keep the same base for the station's whole life.
StationRecords::StationRecords(std::string dir, std::string target, std::string firmware)
    : m_dir(std::move(dir)), m_target(std::move(target)), m_firmware(std::move(firmware)) {
  // Two stations started in the same second on one folder keep apart.
  const std::string base = Join(m_dir, "station-" + Stamp() + "-" + std::to_string(CurrentProcessId()));
  m_csvPath = base + ".csv";
  m_jsonPath = base + ".jsonl";
}

// With "usb/1-4:2" as location, process 412 and id 7, the name is the start time followed by
// "-1-4_2-412-7.log". The process and the id keep apart runs whose time and cleaned location are
// the same.
std::string StationRecords::RunFileName(const StationRecord& record) {
  // The last part of a path is what tells slots apart; the rest only makes
  // the name long.
  std::string location = record.location;
  if (const auto slash = location.find_last_of("/\\"); slash != std::string::npos) location.erase(0, slash + 1);
  // Works byte by byte, so a letter that takes two bytes in UTF-8 becomes two underscores.
  for (char& c : location) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_';
    if (!safe) c = '_';
  }
  return record.startedAt + "-" + location + "-" + std::to_string(CurrentProcessId()) + "-" +
         std::to_string(record.id) + ".log";
}

// May run on several threads at once: all text is built from the arguments and from members that
// do not change after construction, and the lock is taken just for the summaries.
void StationRecords::Write(const StationRecord& r, const std::vector<std::string>& log,
                           const std::vector<std::string>& trace, const std::string& imageSha256) {
  const std::string fileName = RunFileName(r);
  std::string text;
  text += "device: " + r.location + "\n";
  // The identity is the device's own text; escaping keeps a line break in it from starting a false
  // line in this file.
  text += "identity: " + std::string(r.identity.empty() ? "(none)" : JsonEscape(r.identity)) + "\n";
  text += "target: " + m_target + "\n";
  text += "firmware: " + m_firmware + "\n";
  text += std::string(r.release ? "release SHA-256: " : "image SHA-256: ") + imageSha256 + "\n";
  text += "state: " + std::string(StationStateWord(r.state)) + (r.abandoned ? " (abandoned)" : "") + "\n";
  text += "result: " + r.result + "\n";
  text += "rests on: " + (r.verified.empty() ? std::string("-") : GuaranteePhrase(r.verified)) + "\n";
  if (!r.restart.empty()) text += "restart: " + RestartPhrase(r.restart) + "\n";
  if (!r.units.empty()) text += "units: " + ReleaseUnitsText(r) + "\n";
  text += "versions: master " + Version(r.versions[0]) + ", roll " + Version(r.versions[1]) + ", yaw " +
          Version(r.versions[2]) + "\n";
  text += "duration ms: " + std::to_string(r.elapsedMs) + "\n";
  text += "\n--- log ---\n";
  for (const std::string& line : log) text += line + "\n";
  text += "\n--- debug trace ---\n";
  for (const std::string& line : trace) text += line + "\n";
  // Needs no lock, as the run's id makes the file name its own.
  ReplaceFileWhole(Join(m_dir, fileName), text);

  // The id and the duration are plain numbers and go unquoted; all other cells pass through
  // CsvCell. Empty values still take their cell, since columns are told apart by position.
  std::string csv = std::to_string(r.id) + "," + CsvCell(r.location) + "," + CsvCell(r.identity) + "," + CsvCell(m_target) + "," +
                    CsvCell(StationStateWord(r.state)) + "," + CsvCell(r.result) + "," + CsvCell(r.verified) + "," + CsvCell(r.restart) + "," +
                    CsvCell(Version(r.versions[0])) + "," + CsvCell(Version(r.versions[1])) + "," +
                    CsvCell(Version(r.versions[2])) + "," + CsvCell(imageSha256) + "," + std::to_string(r.elapsedMs) + "," +
                    CsvCell(r.startedAt) + "," + CsvCell(fileName) + "\n";
  // Keys name the values here, so an empty restart is left out altogether. "ok" is true for the
  // Done state alone.
  std::string json = "{\"event\":\"result\",\"device\":" + std::to_string(r.id) +
                     ",\"location\":" + JsonQuoted(r.location) + ",\"identity\":" + JsonQuoted(r.identity) +
                     ",\"target\":" + JsonQuoted(m_target) + ",\"state\":" + JsonQuoted(StationStateWord(r.state)) +
                     ",\"ok\":" + (r.state == StationState::Done ? "true" : "false") +
                     ",\"result\":" + JsonQuoted(r.result) + ",\"verified\":" + JsonQuoted(r.verified) +
                     (r.restart.empty() ? "" : ",\"restart\":" + JsonQuoted(r.restart)) +
                     ",\"imageSha256\":" + JsonQuoted(imageSha256) + ",\"durationMs\":" + std::to_string(r.elapsedMs) +
                     ",\"startedAt\":" + JsonQuoted(r.startedAt) + ",\"logFile\":" + JsonQuoted(fileName) + "}\n";
  std::lock_guard guard(m_mutex);
  Extend(csv, json);
}

void StationRecords::Summary(const std::vector<StationRecord>& records, const std::string& imageSha256,
                             bool interrupted, bool abandoned) {
  // A record in neither state counts just as a device: 3 done, 1 failed and 1 waiting give devices
  // 5, done 3, failed 1.
  long long done = 0, failed = 0;
  for (const StationRecord& r : records) {
    done += r.state == StationState::Done;
    failed += r.state == StationState::Failed;
  }
  std::lock_guard guard(m_mutex);
  // The empty first argument leaves the CSV file alone, so it holds nothing but its header and
  // device rows.
  Extend({}, "{\"event\":\"summary\",\"target\":" + JsonQuoted(m_target) + ",\"firmware\":" + JsonQuoted(m_firmware) +
                 ",\"imageSha256\":" + JsonQuoted(imageSha256) + ",\"devices\":" + std::to_string(records.size()) +
                 ",\"done\":" + std::to_string(done) + ",\"failed\":" + std::to_string(failed) +
                 ",\"interrupted\":" + (interrupted ? "true" : "false") +
                 ",\"abandoned\":" + (abandoned ? "true" : "false") + "}\n");
}

// The caller holds m_mutex; std::mutex is not recursive, so locking it here again would hang.
// Empty text means that this file has nothing to add and is not rewritten.
void StationRecords::Extend(const std::string& csv, const std::string& json) {
  if (!csv.empty()) ExtendFileWhole(m_csvPath, csv);
  if (!json.empty()) ExtendFileWhole(m_jsonPath, json);
}

}  // namespace varlo
