// The records a station leaves in a folder: per device run one file with the
// run's whole log, its debug trace and its result, named by time and
// location; and for the station run one summary as CSV and as JSON lines.
//
// Every file is written whole to a temporary name, flushed to the disk and
// then renamed over the real one: a crash or a pulled power cord leaves the
// previous complete file or the new complete file, never a half-written line.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "station/station.h"

namespace varlo {

class StationRecords {
public:
  // Creates `dir` when needed; null with `error` set when it cannot be used.
  static std::unique_ptr<StationRecords> Open(const std::string& dir, std::string target, std::string firmware,
                                              std::string& error);

  // One ended run: its own file, and its row in the summaries. Any thread.
  void Write(const StationRecord& record, const std::vector<std::string>& log, const std::vector<std::string>& trace,
             const std::string& imageSha256);

  // The closing line of the JSON summary, after every run has ended.
  void Summary(const std::vector<StationRecord>& records, const std::string& imageSha256, bool interrupted,
               bool abandoned);

  const std::string& CsvPath() const { return m_csvPath; }
  const std::string& JsonPath() const { return m_jsonPath; }

  // The per-run file name: "<time>-<location>-<pid>-<id>.log", the location
  // made safe for a file name.
  static std::string RunFileName(const StationRecord& record);

private:
  StationRecords(std::string dir, std::string target, std::string firmware);
  // Adds `csv` and `json` at the ends of the summaries, each file replaced
  // whole.
  void Extend(const std::string& csv, const std::string& json);

  std::string m_dir;
  std::string m_target;
  std::string m_firmware;
  std::string m_csvPath;
  std::string m_jsonPath;
  std::mutex m_mutex;
};

// One CSV cell, quoted, on one line; a cell that a spreadsheet would take
// as a formula begins with an apostrophe.
std::string CsvCell(const std::string& field);

// Writes `text` to `path` through a temporary file that is flushed to the
// disk and renamed over it; false when any step fails (the old file, if
// any, is then still whole).
bool ReplaceFileWhole(const std::string& path, const std::string& text);
// The same with `path`'s content followed by `more`.
bool ExtendFileWhole(const std::string& path, const std::string& more);

}  // namespace varlo
