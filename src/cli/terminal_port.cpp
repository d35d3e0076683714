/*
 * Turns a run's events into output on two streams: log lines, and in JSON mode progress as well,
 * go to `out`, while plain progress goes to `err`. Range sets the scale, Phase only stores what
 * the run told, and the next position combines them into a redrawn bar, a line per tenth or a JSON
 * object. One mutex guards this shared state; the private helpers expect it to be held already.
 */
#include "cli/terminal_port.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "cli/json_line.h"
#include "platform/display_text.h"
#include "platform/log_line.h"
#include "upgrade/run_lines.h"
#include "upgrade/upgrade_phase.h"

namespace varlo::cli {

namespace {
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kReset = "\x1b[0m";
}  // namespace

TerminalPort::TerminalPort(std::ostream& out, std::ostream& err, TerminalOptions options,
                           TextForCode textForCode, Clock& clock, LocalTime localTime)
    : m_out(out), m_err(err), m_options(options), m_textForCode(std::move(textForCode)), m_clock(clock),
      m_localTime(localTime ? std::move(localTime) : LocalTime(LocalTimeNow)) {}

void TerminalPort::WriteLog(const std::tm* time, std::string_view text, LogColor color, int code) {
  // Called with m_mutex held.
  if (m_options.json) {
    JsonLine line;
    line.Add("event", "log");
    if (time != nullptr) line.Add("time", LogTimeText(*time));
    if (code >= 0) line.Add("code", static_cast<long long>(code));
    line.Add("text", text).Add("color", color == LogColor::Red ? "red" : "black");
    AddDeviceFieldsLocked(line);
    m_out << line.Str() << '\n' << std::flush;
    return;
  }
  // Ends the bar's row first, or the log text would run on behind it; the next live position then
  // draws a fresh bar.
  if (m_barShown) {
    m_err.Write("\n");
    m_barShown = false;
  }
  std::string shown = time == nullptr ? TerminalSafe(text) : LogLineStamp(*time) + TerminalSafe(text);
  // Colour goes on after TerminalSafe, so the port's own escape sequences do not pass through it.
  if (m_options.color && color == LogColor::Red) shown = kRed + shown + kReset;
  m_out << shown << '\n' << std::flush;
}

void TerminalPort::Log(const LogEntry& entry) {
  // Must come before the lock below: Line takes the same mutex, which is not recursive.
  if (const std::optional<RunLine> own = RunLineText(entry)) {
    Line(own->text, own->color);
    return;
  }
  LogLine line = m_textForCode ? m_textForCode(entry) : LogLine{};
  std::lock_guard guard(m_mutex);
  // Read under the lock, so that stamps are taken in the order the lines are written.
  const std::tm now = m_localTime();
  WriteLog(&now, WithoutLineEnd(line.text), line.color, static_cast<int>(entry.code));
}

void TerminalPort::Line(std::string_view text, LogColor color) {
  std::lock_guard guard(m_mutex);
  // The log's own lines end in "\r\n"; a terminal wants neither.
  WriteLog(nullptr, WithoutLineEnd(text), color, -1);
}

void TerminalPort::ClearLog() {
  // A terminal keeps its scroll-back; the window's clearing has no equivalent.
}

void TerminalPort::Phase(UpgradePhase phase) {
  std::lock_guard guard(m_mutex);
  m_toldPhase = phase;
}

void TerminalPort::Result(const RunResult& result) {
  std::lock_guard guard(m_mutex);
  m_result = result;
}

std::optional<RunResult> TerminalPort::LastResult() const {
  std::lock_guard guard(m_mutex);
  return m_result;
}

void TerminalPort::Progress(ProgressValue which, std::uint32_t argument) {
  std::lock_guard guard(m_mutex);
  if (which == ProgressValue::Range) {
    // Only the low 16 bits count: 0x10064 gives a range of 100.
    m_range = argument & 0xFFFFU;
    m_rangeSet = true;
    m_lastDecile = 0;
    m_startMs = -1;
    if (m_options.json) {
      JsonLine line;
      line.Add("event", "progress").Add("range", static_cast<long long>(m_range));
      AddDeviceFieldsLocked(line);
      m_out << line.Str() << '\n' << std::flush;
    }
  } else {
    m_position = argument;
    // The rate is measured from the first position after a Range, or from any return to 0, such as
    // ResetProgress makes.
    if (m_startMs < 0 || argument == 0) {
      m_startMs = m_clock.NowMs();
      m_startPosition = argument;
    }
    std::optional<ProgressPhase> phase;
    if (m_phaseSource && m_toldPhase) phase = m_phaseSource(*m_toldPhase, argument);
    // Compared before m_phase is replaced, and by keyword alone: a new page within the same phase
    // is no change.
    const bool phaseChanged = phase && (!m_phase || m_phase->keyword != phase->keyword);
    m_phase = std::move(phase);
    if (m_options.json) {
      JsonLine line;
      line.Add("event", "progress").Add("position", static_cast<long long>(argument));
      if (m_phase) {
        line.Add("phase", m_phase->keyword);
        if (m_phase->pages > 0)
          line.Add("page", static_cast<long long>(m_phase->page)).Add("pages", static_cast<long long>(m_phase->pages));
      }
      AddDeviceFieldsLocked(line);
      m_out << line.Str() << '\n' << std::flush;
    } else {
      DrawProgress(phaseChanged);
    }
  }
}

void TerminalPort::ResetProgress() { Progress(ProgressValue::Position, 0); }

std::string TerminalPort::Count() const {
  const std::uint32_t shown = std::min(m_position, m_range);
  if (m_pageTotal == 0) return std::to_string(shown) + "/" + std::to_string(m_range);
  // With offset 5 and 128 pages, position 15 shows "10/128 pages". Positions up to the offset
  // count as 0, since the unsigned subtraction would wrap.
  const std::uint32_t pages = std::min(shown > m_pageOffset ? shown - m_pageOffset : 0U, m_pageTotal);
  return std::to_string(pages) + "/" + std::to_string(m_pageTotal) + " pages";
}

std::string TerminalPort::Status() const { return m_phase ? m_phase->text : Count(); }

void TerminalPort::DrawProgress(bool phaseChanged) {
  // A range of 0 would divide by zero below, and the initial 100 is no run's length until Range
  // has been called.
  if (m_range == 0 || !m_rangeSet) return;
  const std::uint32_t shown = std::min(m_position, m_range);
  const int percent = static_cast<int>(100ULL * shown / m_range);
  if (!m_options.liveProgress) {
    // Every tenth crossed gets its line, also when one step crosses several,
    // and so does every new phase: a log shows where a run stood.
    const int decile = percent / 10;
    std::string lines;
    // Position 50 of 200 is 25%, tenth 2: starting from 0 this writes the 10% and 20% lines, both
    // with the current status.
    while (m_lastDecile < decile) {
      ++m_lastDecile;
      lines += "progress " + std::to_string(m_lastDecile * 10) + "% (" + Status() + ")\n";
    }
    // Only needed when no tenth was crossed; otherwise the lines above already carry the new phase
    // through Status.
    if (phaseChanged && lines.empty()) lines = "progress " + std::to_string(percent) + "% (" + Status() + ")\n";
    if (!lines.empty()) m_err.Write(lines);
    return;
  }
  constexpr int kWidth = 30;
  const int filled = percent * kWidth / 100;
  const double seconds = static_cast<double>(m_clock.NowMs() - m_startMs) / 1000.0;
  // Progress positions advance one per page, so the rate is in pages.
  const double rate = seconds > 0.2 ? (shown - m_startPosition) / seconds : 0.0;
  char tail[96];
  if (rate > 0.0) {
    // Rounded to whole seconds: from position 10 to 50 in 20 s is 2.0 per second, so 150 more take
    // 75 s, shown as "1:15 left".
    const auto left = static_cast<long>((m_range - shown) / rate + 0.5);
    std::snprintf(tail, sizeof tail, "%5.1f %s/s  %ld:%02ld left", rate, m_pageTotal ? "pages" : "steps",
                  left / 60, left % 60);
  } else {
    tail[0] = '\0';
  }
  // The carriage return overwrites the previous bar in place, and the closing sequence erases what
  // a longer one left behind.
  m_err.Write("\r[" + std::string(static_cast<std::size_t>(filled), '#') +
              std::string(static_cast<std::size_t>(kWidth - filled), ' ') + "] " + std::to_string(percent) + "%  " +
              Status() + "  " + tail + "\x1b[K");
  m_barShown = true;
}

void TerminalPort::SetPages(std::uint32_t total, std::uint32_t positionOfFirstPage) {
  std::lock_guard guard(m_mutex);
  m_pageTotal = total;
  m_pageOffset = positionOfFirstPage;
}

void TerminalPort::SetPhaseSource(PhaseSource source) {
  std::lock_guard guard(m_mutex);
  m_phaseSource = std::move(source);
  m_toldPhase.reset();
  m_phase.reset();
  // Without this, LastResult could still return the previous run's result.
  m_result.reset();
}

void TerminalPort::SetDevice(std::string location, std::string identity) {
  std::lock_guard guard(m_mutex);
  // The identity is the device's own text: shown, never trusted.
  m_device.emplace(std::move(location), DisplayText(identity));
}

void TerminalPort::AddDeviceFields(JsonLine& line) const {
  std::lock_guard guard(m_mutex);
  AddDeviceFieldsLocked(line);
}

void TerminalPort::AddDeviceFieldsLocked(JsonLine& line) const {
  if (m_device) line.Add("location", m_device->first).Add("identity", m_device->second);
}

void TerminalPort::FinishProgress() {
  std::lock_guard guard(m_mutex);
  // The newline is written only after a bar, so a repeated call adds no blank line.
  if (m_barShown) m_err.Write("\n");
  m_barShown = false;
}

std::uint32_t TerminalPort::Range() const {
  std::lock_guard guard(m_mutex);
  return m_range;
}

TerminalPort::PhaseSource UnitPhases(int target, std::uint32_t pages) {
  // Captured by value, because the port keeps the function after this call has returned.
  return [target, pages](UpgradePhase told, std::uint32_t position) {
    const PhaseAt at = UpgradePhaseAt(target, told, position, pages);
    return ProgressPhase{PhaseKeyword(at.phase), PhaseText(at), at.page, at.pages};
  };
}

std::uint32_t TerminalPort::Position() const {
  std::lock_guard guard(m_mutex);
  return m_position;
}

}  // namespace varlo::cli
