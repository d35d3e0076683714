// Reads a recording back, trusting nothing in it: every line is bounded, every
// event checked, and a file that is not a whole, readable recording of this
// device is refused with a message that says why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varlo::recording {

enum class EventKind {
  Host,         // a host report written: 65 bytes
  Device,       // a device report read: 64 bytes
  DeviceEmpty,  // a read that completed without data
  DeviceGone,   // the device went away
  WriteFailed,  // a host report that did not go out
  Open,         // the host opened the device
};

struct Event {
  std::int64_t ms = 0;
  EventKind kind = EventKind::Host;
  std::vector<std::uint8_t> bytes;  // Host, Device, WriteFailed
  std::size_t line = 0;             // 1-based line in the file
};

// Events are not allowed to go beyond this many; a longer file is refused
// before it takes the machine's memory (a full 1 MiB upgrade is ~300,000).
inline constexpr std::size_t kMaxEvents = 20'000'000;

struct Recording {
  std::map<std::string, std::string, std::less<>> header;  // values unescaped
  std::vector<Event> events;
  // The last line had no line end: the file was cut while it was written.
  // That line is left out; everything before it stands.
  bool cutOff = false;
  std::size_t hostReports = 0;

  std::string Header(std::string_view key) const;
  std::vector<std::string> CommandLine() const;  // empty when unreadable
};

struct ReadResult {
  std::optional<Recording> recording;
  std::string error;  // why not, when `recording` is empty
};

// Takes the file line by line.
class RecordingParser {
public:
  // One line without its line end; `complete` false for a last line that had
  // none. Returns false once the file is refused (error() says why).
  bool Feed(std::string_view line, bool complete);
  // The line was longer than kMaxLineLength: refused.
  void TooLong();
  ReadResult Finish();

private:
  bool Fail(std::string message);
  bool HeaderLine(std::string_view line);
  bool EventLine(std::string_view line);

  Recording m_recording;
  std::size_t m_line = 0;
  std::int64_t m_lastMs = 0;
  std::string m_error;
};

ReadResult ReadRecordingText(std::string_view text);
ReadResult ReadRecordingFile(const std::string& path);

// Refuses a recording of another device than `expected` ("0483:572B:0200"):
// the message, or empty when it is this device.
std::string CheckRecordedDevice(const Recording& recording, const std::string& expected);

}  // namespace varlo::recording
