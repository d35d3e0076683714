// Writes a recording line by line, each line flushed as it is written, so a
// run that crashes or loses its device leaves everything up to that moment.
// A recording that cannot be written never changes the run: the first
// failure is told once through the warning function and every later line is
// dropped.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace varlo::recording {

// What the header says about the run, known before any device is opened.
struct RunHeader {
  std::string program;                   // "varlo-iap 0.1.0"
  std::vector<std::string> commandLine;  // the words as the program got them
};

// "varlo-iap <version>" style: the program's own version.
std::string ProgramVersionText(std::string_view programName);

class RecordingWriter {
public:
  using Warn = std::function<void(const std::string& message)>;

  // Creates (or empties) `path` and writes the run header; a file that
  // cannot be created is warned about at once.
  RecordingWriter(const std::string& path, const RunHeader& header, Clock& clock, Warn warn);
  ~RecordingWriter();
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;

  bool Failed() const;
  const std::string& path() const { return m_path; }

  // One "# key=value" line, the value escaped.
  void Header(std::string_view key, std::string_view value);
  // "<ms> <tag> <text>", the time since the writer was made.
  void Event(std::string_view tag, std::string_view text);
  void Bytes(std::string_view tag, std::span<const std::uint8_t> bytes);

private:
  void WriteLine(const std::string& line);

  mutable std::mutex m_mutex;  // a reader thread and a writer thread record at once
  std::string m_path;
  Clock& m_clock;
  Warn m_warn;
  std::int64_t m_startMs;
  std::FILE* m_file = nullptr;
  bool m_failed = false;
};

}  // namespace varlo::recording
