#include "protocol/recording/recording_writer.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "protocol/recording/recording_format.h"
#include "platform/utf8_file.h"

#ifndef VARLO_PROGRAM_VERSION
#define VARLO_PROGRAM_VERSION "unknown"
#endif

namespace varlo::recording {

namespace {

// The system the build is for, as CMake names it ("Linux", "Windows").
const char* OperatingSystem() { return VARLO_OPERATING_SYSTEM; }

// Only a recording may be written over: anything else at the path is
// someone's file that a mistyped --record must not destroy. An empty file
// holds nothing to lose (a name made beforehand, as mktemp makes one).
bool MayReplace(std::FILE* file) {
  char first[64] = {};
  if (!std::fgets(first, sizeof first, file)) return !std::ferror(file);
  std::string_view line(first);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line == kMagicLine;
}

}  // namespace

std::string ProgramVersionText(std::string_view programName) {
  return std::string(programName) + " " + VARLO_PROGRAM_VERSION;
}

RecordingWriter::RecordingWriter(const std::string& path, const RunHeader& header, Clock& clock, Warn warn)
    : m_path(path), m_clock(clock), m_warn(std::move(warn)), m_startMs(clock.NowMs()) {
  // It holds the whole image and the device's answers: this user's alone.
  std::string why;
  m_file = CreatePrivateFileUtf8(path, MayReplace, why);
  if (!m_file) {
    m_failed = true;
    if (m_warn) m_warn("cannot write the recording: " + why + "; going on without it");
    return;
  }
  WriteLine(std::string(kMagicLine));
  Header(kKeyFormat, std::to_string(kFormatVersion));
  Header(kKeyProgram, header.program);
  Header(kKeyCommand, JoinCommandLine(header.commandLine));
  Header(kKeyOs, OperatingSystem());
  Header(kKeyStarted, UtcTimestampNow());
}

RecordingWriter::~RecordingWriter() {
  if (m_file) std::fclose(m_file);
}

bool RecordingWriter::Failed() const {
  std::lock_guard guard(m_mutex);
  return m_failed;
}

void RecordingWriter::Header(std::string_view key, std::string_view value) {
  WriteLine("# " + std::string(key) + "=" + EscapeValue(value));
}

void RecordingWriter::Event(std::string_view tag, std::string_view text) {
  const std::int64_t ms = m_clock.NowMs() - m_startMs;
  std::string line = std::to_string(ms) + " " + std::string(tag);
  if (!text.empty()) line += " " + std::string(text);
  WriteLine(line);
}

void RecordingWriter::Bytes(std::string_view tag, std::span<const std::uint8_t> bytes) { Event(tag, ToHex(bytes)); }

void RecordingWriter::WriteLine(const std::string& line) {
  std::lock_guard guard(m_mutex);
  if (m_failed || !m_file) return;
  if (std::fwrite(line.data(), 1, line.size(), m_file) != line.size() || std::fputc('\n', m_file) == EOF ||
      std::fflush(m_file) != 0) {
    const int error = errno;
    m_failed = true;
    std::fclose(m_file);
    m_file = nullptr;
    if (m_warn) m_warn("the recording " + m_path + " could not be written on (" + std::strerror(error) +
                       "); it ends here, the run goes on");
  }
}

}  // namespace varlo::recording
