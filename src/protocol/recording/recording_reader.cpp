#include "protocol/recording/recording_reader.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/hid_backend.h"
#include "platform/utf8_file.h"
#include "protocol/recording/recording_format.h"

namespace varlo::recording {

namespace {

// How much of a refused line a message quotes.
constexpr std::size_t kQuotedLine = 40;

std::string Quote(std::string_view line) {
  const bool cut = line.size() > kQuotedLine;
  return "\"" + EscapeValue(line.substr(0, kQuotedLine)) + (cut ? "..." : "") + "\"";
}

std::string_view NextWord(std::string_view& rest) {
  const std::size_t end = rest.find(' ');
  const std::string_view word = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return word;
}

}  // namespace

std::string Recording::Header(std::string_view key) const {
  const auto it = header.find(key);
  return it == header.end() ? std::string() : it->second;
}

std::vector<std::string> Recording::CommandLine() const {
  return SplitCommandLine(Header(kKeyCommand)).value_or(std::vector<std::string>{});
}

bool RecordingParser::Fail(std::string message) {
  if (m_error.empty()) m_error = std::move(message);
  return false;
}

void RecordingParser::TooLong() {
  Fail("line " + std::to_string(m_line + 1) + " is longer than " + std::to_string(kMaxLineLength) +
       " characters: not a recording line");
}

bool RecordingParser::Feed(std::string_view line, bool complete) {
  if (!m_error.empty()) return false;
  ++m_line;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // a file that went through an editor
  if (m_line == 1) {
    if (line != kMagicLine)
      return Fail("not a recording: its first line is " + Quote(line) + ", not \"" + std::string(kMagicLine) + "\"");
    return true;
  }
  if (!complete) {
    // Cut off while written: what came before stands.
    m_recording.cutOff = true;
    return true;
  }
  if (line.empty()) return true;
  return line[0] == '#' ? HeaderLine(line) : EventLine(line);
}

bool RecordingParser::HeaderLine(std::string_view line) {
  line.remove_prefix(1);
  if (!line.empty() && line[0] == ' ') line.remove_prefix(1);
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos || equals == 0) return true;  // a comment
  const std::string key(line.substr(0, equals));
  std::string value = UnescapeValue(line.substr(equals + 1));
  if (key == kKeyFormat && value != std::to_string(kFormatVersion))
    return Fail("recording format version " + Quote(value) + "; this program reads version " +
                std::to_string(kFormatVersion));
  if (m_line == 2 && key != kKeyFormat) return Fail("the recording does not say its format version on line 2");
  m_recording.header.emplace(key, std::move(value));  // the first one given counts
  return true;
}

bool RecordingParser::EventLine(std::string_view line) {
  if (m_recording.header.find(kKeyFormat) == m_recording.header.end())
    return Fail("the recording does not say its format version before its first event");
  const std::string where = "line " + std::to_string(m_line) + ": ";
  std::string_view rest = line;
  const std::string_view time = NextWord(rest);
  std::int64_t ms = 0;
  const auto [end, ec] = std::from_chars(time.data(), time.data() + time.size(), ms);
  if (ec != std::errc() || end != time.data() + time.size() || ms < 0)
    return Fail(where + "not an event (no time in milliseconds): " + Quote(line));
  if (ms < m_lastMs) return Fail(where + "time goes backwards (" + std::to_string(ms) + " after " +
                                 std::to_string(m_lastMs) + " ms)");
  m_lastMs = ms;
  const std::string_view tag = NextWord(rest);
  Event event;
  event.ms = ms;
  event.line = m_line;
  const auto bytesOf = [&](std::string_view hex, std::size_t size, const char* what) {
    auto bytes = FromHex(hex);
    if (!bytes || bytes->size() != size) {
      Fail(where + what + " must be " + std::to_string(size) + " bytes in hex: " + Quote(line));
      return false;
    }
    event.bytes = std::move(*bytes);
    return true;
  };
  if (tag == kTagHost) {
    event.kind = EventKind::Host;
    if (!bytesOf(rest, kOutputReportSize, "a host report")) return false;
    ++m_recording.hostReports;
  } else if (tag == kTagDevice) {
    if (rest == kDeviceEmpty) {
      event.kind = EventKind::DeviceEmpty;
    } else if (rest == kDeviceGone) {
      event.kind = EventKind::DeviceGone;
    } else {
      event.kind = EventKind::Device;
      if (!bytesOf(rest, kInputDataSize, "a device report")) return false;
    }
  } else if (tag == kTagWriteFailed) {
    event.kind = EventKind::WriteFailed;
    NextWord(rest);  // the status word
    if (!bytesOf(rest, kOutputReportSize, "a failed host report")) return false;
  } else if (tag == kTagOpen) {
    event.kind = EventKind::Open;
  } else {
    return Fail(where + "unknown event " + Quote(tag) + ": " + Quote(line));
  }
  if (m_recording.events.size() >= kMaxEvents)
    return Fail("more than " + std::to_string(kMaxEvents) + " events: refused");
  m_recording.events.push_back(std::move(event));
  return true;
}

ReadResult RecordingParser::Finish() {
  if (m_error.empty() && m_line == 0) Fail("the recording is empty");
  if (m_error.empty() && m_recording.header.find(kKeyFormat) == m_recording.header.end())
    Fail("the recording is truncated: it ends inside its header");
  if (m_error.empty() && m_recording.header.find(kKeyDevice) == m_recording.header.end())
    Fail("the recording is truncated or holds no conversation: no device was opened in it");
  if (!m_error.empty()) return {std::nullopt, m_error};
  return {std::move(m_recording), {}};
}

ReadResult ReadRecordingText(std::string_view text) {
  RecordingParser parser;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.size() > kMaxLineLength) {
      parser.TooLong();
      break;
    }
    if (!parser.Feed(line, end != std::string_view::npos)) break;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parser.Finish();
}

ReadResult ReadRecordingFile(const std::string& path) {
  std::FILE* file = OpenFileUtf8(path, "rb");
  if (!file) return {std::nullopt, "cannot open the recording " + path + ": " + std::strerror(errno)};
  RecordingParser parser;
  std::string line;
  for (;;) {
    line.clear();
    bool complete = false;
    int c = 0;
    while ((c = std::getc(file)) != EOF) {
      if (c == '\n') {
        complete = true;
        break;
      }
      line.push_back(static_cast<char>(c));
      if (line.size() > kMaxLineLength) break;  // nothing more of it is kept
    }
    if (c == EOF && line.empty()) break;
    if (line.size() > kMaxLineLength) {
      parser.TooLong();
      break;
    }
    if (!parser.Feed(line, complete)) break;
    if (c == EOF) break;
  }
  const bool readError = std::ferror(file) != 0;
  std::fclose(file);
  if (readError) return {std::nullopt, "cannot read the recording " + path};
  return parser.Finish();
}

std::string CheckRecordedDevice(const Recording& recording, const std::string& expected) {
  const std::string device = recording.Header(kKeyDevice);
  if (device == expected) return {};
  return "a recording of another device (" + EscapeValue(device) + "); this one plays " + expected;
}

}  // namespace varlo::recording
