// Reads a recording back, trusting nothing in it: every line is bounded, every
// event checked, and a file that is not a whole, readable recording of this
// device is refused with a message that says why.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varlo::recording {

enum class EventKind : std::uint8_t {
  Host,         // a host report written: 65 bytes
  Device,       // a device report read: 64 bytes
  DeviceEmpty,  // a read that completed without data
  DeviceGone,   // the device went away
  WriteFailed,  // a host report that did not go out
  Open,         // the host opened the device
};

// An event's report kept in place: a recording holds hundreds of thousands
// of them, and a heap block of its own for each would take several times
// the memory the reports need. A contiguous range: it passes as a span.
class ReportBytes {
public:
  static constexpr std::size_t kCapacity = 65;  // a host report, the larger kind

  ReportBytes() = default;
  explicit ReportBytes(std::span<const std::uint8_t> bytes);

  std::size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  const std::uint8_t* data() const { return m_bytes.data(); }
  const std::uint8_t* begin() const { return m_bytes.data(); }
  const std::uint8_t* end() const { return m_bytes.data() + m_size; }
  std::uint8_t& operator[](std::size_t i) { return m_bytes[i]; }
  std::uint8_t operator[](std::size_t i) const { return m_bytes[i]; }

private:
  std::array<std::uint8_t, kCapacity> m_bytes{};
  std::uint8_t m_size = 0;
};

struct Event {
  std::int64_t ms = 0;
  std::uint32_t line = 0;  // 1-based line in the file
  EventKind kind = EventKind::Host;
  ReportBytes bytes;  // Host, Device, WriteFailed
};

// Bounds on what is read, each far above what a recording of the longest
// upgrade holds: a 1 MiB image is 1,024 pages of 64 chunks, a preamble and a
// frame each, some 140,000 events in all (a recorded 256-page upgrade holds
// 34,600 lines), in lines of under 160 characters. A file past any of them is refused, so a
// recording never takes more than kMaxEvents * sizeof(Event) of memory.
inline constexpr std::size_t kMaxEvents = 2'000'000;
inline constexpr std::uint64_t kMaxRecordingBytes = 320ULL * 1024 * 1024;
// A recording's header is a dozen keys; comments may stand among them.
inline constexpr std::size_t kMaxHeaderLines = 256;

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
  std::size_t m_headerLines = 0;
  std::int64_t m_lastMs = 0;
  std::string m_error;
};

ReadResult ReadRecordingText(std::string_view text);
ReadResult ReadRecordingFile(const std::string& path);

// Refuses a recording of another device than `expected` ("0483:572B:0200"):
// the message, or empty when it is this device.
std::string CheckRecordedDevice(const Recording& recording, const std::string& expected);

}  // namespace varlo::recording
