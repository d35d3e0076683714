/*
 * Reads a recording into a Recording, or into one message saying why it was refused.
 * ReadRecordingText and ReadRecordingFile cut the input into lines and hand them in order to a
 * RecordingParser, which sorts them into headers and events; Finish then checks that the whole is
 * usable. The parser keeps its first error and accepts no line after it, so the loops may simply
 * stop and call Finish. Limits on file size, line length, header lines and events bound the memory
 * used.
 */
#include "protocol/recording/recording_reader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/hid_backend.h"
#include "platform/utf8_file.h"
#include "protocol/recording/recording_format.h"

namespace varlo::recording {

// The format document promises this much memory per event.
static_assert(sizeof(Event) <= 80);

namespace {

// How much of a refused line a message quotes.
constexpr std::size_t kQuotedLine = 40;

// Escaping keeps control characters of a damaged file out of the message; the cut is made first,
// so the 40 counts characters of the file.
std::string Quote(std::string_view line) {
  const bool cut = line.size() > kQuotedLine;
  return "\"" + EscapeValue(line.substr(0, kQuotedLine)) + (cut ? "..." : "") + "\"";
}

// Takes the word up to the first blank and leaves `rest` behind that blank: "12 D empty" gives
// "12" and leaves "D empty". Two blanks in a row give an empty word.
std::string_view NextWord(std::string_view& rest) {
  const std::size_t end = rest.find(' ');
  const std::string_view word = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return word;
}

}  // namespace

// Bytes beyond kCapacity are dropped; EventLine has checked the exact size before it gets here.
ReportBytes::ReportBytes(std::span<const std::uint8_t> bytes) {
  m_size = static_cast<std::uint8_t>(std::min(bytes.size(), kCapacity));
  std::copy_n(bytes.begin(), m_size, m_bytes.begin());
}

// A missing key and an empty value both come back as an empty string.
std::string Recording::Header(std::string_view key) const {
  const auto it = header.find(key);
  return it == header.end() ? std::string() : it->second;
}

std::vector<std::string> Recording::CommandLine() const {
  // A missing command, or one with an unclosed quote, gives an empty list.
  return SplitCommandLine(Header(kKeyCommand)).value_or(std::vector<std::string>{});
}

// Keeps the first message, as later ones may only be consequences of it. The constant false lets
// callers write `return Fail(...)`.
bool RecordingParser::Fail(std::string message) {
  if (m_error.empty()) m_error = std::move(message);
  return false;
}

void RecordingParser::TooLong() {
  // The long line never reached Feed, which does the counting, hence the + 1.
  Fail("line " + std::to_string(m_line + 1) + " is longer than " + std::to_string(kMaxLineLength) +
       " characters: not a recording line");
}

bool RecordingParser::Feed(std::string_view line, bool complete) {
  if (!m_error.empty()) return false;
  ++m_line;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // a file that went through an editor
  // Tested before `complete`, so a file that breaks off inside its first line is refused as no
  // recording.
  if (m_line == 1) {
    if (line != kMagicLine)
      return Fail("not a recording: its first line is " + Quote(line) + ", not \"" + std::string(kMagicLine) + "\"");
    return true;
  }
  // The last line is dropped even if it looks like a whole event, because nothing shows that its
  // end was written.
  if (!complete) {
    // Cut off while written: what came before stands.
    m_recording.cutOff = true;
    return true;
  }
  if (line.empty()) return true;
  return line[0] == '#' ? HeaderLine(line) : EventLine(line);
}

bool RecordingParser::HeaderLine(std::string_view line) {
  // Comments count as well, since every line starting with '#' comes through here.
  if (++m_headerLines > kMaxHeaderLines)
    return Fail("line " + std::to_string(m_line) + ": more than " + std::to_string(kMaxHeaderLines) +
                " header lines: refused");
  line.remove_prefix(1);
  if (!line.empty() && line[0] == ' ') line.remove_prefix(1);
  // Only the first '=' separates, so a value may itself contain '='.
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
  // Nothing is read as an event until the version is known to be the supported one.
  if (m_recording.header.find(kKeyFormat) == m_recording.header.end())
    return Fail("the recording does not say its format version before its first event");
  const std::string where = "line " + std::to_string(m_line) + ": ";
  std::string_view rest = line;
  const std::string_view time = NextWord(rest);
  std::int64_t ms = 0;
  const auto [end, ec] = std::from_chars(time.data(), time.data() + time.size(), ms);
  // The whole word must be a number: "12x" stops before its end, and an empty or overflowing one
  // sets `ec`.
  if (ec != std::errc() || end != time.data() + time.size() || ms < 0)
    return Fail(where + "not an event (no time in milliseconds): " + Quote(line));
  // Equal times are allowed, as several events can fall into one millisecond.
  if (ms < m_lastMs) return Fail(where + "time goes backwards (" + std::to_string(ms) + " after " +
                                 std::to_string(m_lastMs) + " ms)");
  m_lastMs = ms;
  const std::string_view tag = NextWord(rest);
  if (m_recording.events.size() >= kMaxEvents)
    return Fail("more than " + std::to_string(kMaxEvents) + " events: refused");
  Event event;
  event.ms = ms;
  event.line = static_cast<std::uint32_t>(m_line);
  // Decodes the hex into the event and insists on the exact size. It reports the error itself, so
  // the callers below only return false.
  const auto bytesOf = [&](std::string_view hex, std::size_t size, const char* what) {
    auto bytes = FromHex(hex);
    if (!bytes || bytes->size() != size) {
      Fail(where + what + " must be " + std::to_string(size) + " bytes in hex: " + Quote(line));
      return false;
    }
    event.bytes = ReportBytes(*bytes);
    return true;
  };
  if (tag == kTagHost) {
    event.kind = EventKind::Host;
    if (!bytesOf(rest, kOutputReportSize, "a host report")) return false;
    // Counts only reports that were written; failed writes are kept as events but not counted
    // here.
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
    // Called for its effect on `rest`, which then holds only the hex digits.
    NextWord(rest);  // the status word
    if (!bytesOf(rest, kOutputReportSize, "a failed host report")) return false;
  } else if (tag == kTagOpen) {
    // The path behind the tag is not kept in the event.
    event.kind = EventKind::Open;
  } else {
    return Fail(where + "unknown event " + Quote(tag) + ": " + Quote(line));
  }
  m_recording.events.push_back(event);
  return true;
}

// Checks from the coarsest fault to the finest, so an empty file is not reported as one without a
// device. On success the recording is moved out, which makes this the parser's last call.
ReadResult RecordingParser::Finish() {
  if (m_error.empty() && m_line == 0) Fail("the recording is empty");
  if (m_error.empty() && m_recording.header.find(kKeyFormat) == m_recording.header.end())
    Fail("the recording is truncated: it ends inside its header");
  if (m_error.empty() && m_recording.header.find(kKeyDevice) == m_recording.header.end())
    Fail("the recording is truncated or holds no conversation: no device was opened in it");
  if (!m_error.empty()) return {std::nullopt, m_error};
  return {std::move(m_recording), {}};
}

namespace {

std::string TooLarge() {
  return "the recording is larger than " + std::to_string(kMaxRecordingBytes) + " bytes: refused";
}

}  // namespace

ReadResult ReadRecordingText(std::string_view text) {
  if (text.size() > kMaxRecordingBytes) return {std::nullopt, TooLarge()};
  RecordingParser parser;
  while (!text.empty()) {
    // Without a newline `end` is npos: `line` is then all that remains and goes to Feed as
    // incomplete. Text that ends in a newline empties the loop and adds no extra line.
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
  std::string why;
  std::FILE* file = OpenRegularFileUtf8(path, why);
  if (!file) return {std::nullopt, "cannot open the recording " + path + ": " + why};
  // Refused before a byte is read when it says it is too large; counted as
  // read as well, for a file that grows while it is read.
  const long size = std::fseek(file, 0, SEEK_END) == 0 ? std::ftell(file) : -1;
  if (size < 0 || static_cast<std::uint64_t>(size) > kMaxRecordingBytes) {
    std::fclose(file);
    return {std::nullopt, size >= 0 ? TooLarge() : "cannot read the recording " + path};
  }
  // Finding the size moved the position to the end of the file.
  std::rewind(file);
  RecordingParser parser;
  // Holds the start of a line that continues in the next block, so lines may cross block borders.
  std::string line;
  std::vector<char> block(64 * 1024);
  std::uint64_t total = 0;
  bool stopped = false;
  bool tooLong = false;
  std::size_t got = 0;
  while (!stopped && (got = std::fread(block.data(), 1, block.size(), file)) > 0) {
    total += got;
    if (total > kMaxRecordingBytes) {
      std::fclose(file);
      return {std::nullopt, TooLarge()};
    }
    std::string_view rest(block.data(), got);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view part = rest.substr(0, end);
      // Nothing more of a line past the bound is kept.
      if (line.size() + part.size() > kMaxLineLength) tooLong = true;
      else line.append(part);
      // No newline in what is left of the block: the part stays in `line` until the next read.
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
      // Reported only once the line ends; the lines before it have all been fed by then, so
      // TooLong names the right number.
      if (tooLong) {
        parser.TooLong();
        stopped = true;
        break;
      }
      if (!parser.Feed(line, true)) {
        stopped = true;
        break;
      }
      line.clear();
    }
  }
  // fread returns 0 both at the end and on an error; ferror tells them apart and has to be asked
  // before the file is closed.
  const bool readError = std::ferror(file) != 0;
  std::fclose(file);
  if (readError) return {std::nullopt, "cannot read the recording " + path};
  // What remains had no newline after it, so it is either too long or the cut-off last line.
  if (!stopped) {
    if (tooLong) parser.TooLong();
    else if (!line.empty()) parser.Feed(line, false);
  }
  return parser.Finish();
}

// Returns an empty string for a match. The comparison is plain text, so `expected` needs the
// upper-case form that DeviceIdText writes.
std::string CheckRecordedDevice(const Recording& recording, const std::string& expected) {
  const std::string device = recording.Header(kKeyDevice);
  if (device == expected) return {};
  // Reading removed the escapes from the value, so they are put back before it goes into a
  // message.
  return "a recording of another device (" + EscapeValue(device) + "); this one plays " + expected;
}

}  // namespace varlo::recording
