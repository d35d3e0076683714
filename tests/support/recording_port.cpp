/*
 * Keeps what device code reports as lists that tests compare with expected transcripts. Log,
 * progress, line and blank events share one list, so their order relative to each other is kept,
 * while phases and results go to lists of their own. One mutex guards all three lists, and readers
 * get copies, so a test can look while another thread still reports. The query methods derive
 * their answers from such a copy.
 */
#include "support/recording_port.h"

#include "upgrade/run_lines.h"

namespace varlo::test {

void RecordingPort::Log(const LogEntry& entry) {
  // An entry that has a run line is stored as its text and colour, and its code is dropped, so
  // LogCodes does not list it.
  if (const std::optional<RunLine> line = RunLineText(entry)) {
    // Line locks m_mutex itself, and std::mutex is not recursive, so the lock below must come
    // after this branch.
    Line(line->text, line->color);
    return;
  }
  std::lock_guard guard(m_mutex);
  m_events.push_back({PortEvent::Log, entry.code, 0, {}, LogColor::Black});
}

void RecordingPort::Phase(UpgradePhase phase) {
  std::lock_guard guard(m_mutex);
  m_phases.push_back(phase);
}

void RecordingPort::Result(const RunResult& result) {
  std::lock_guard guard(m_mutex);
  m_results.push_back(result);
}

std::vector<UpgradePhase> RecordingPort::Phases() const {
  std::lock_guard guard(m_mutex);
  return m_phases;
}

std::vector<RunResult> RecordingPort::Results() const {
  std::lock_guard guard(m_mutex);
  return m_results;
}

void RecordingPort::Progress(ProgressValue which, std::uint32_t value) {
  std::lock_guard guard(m_mutex);
  const unsigned code = which == ProgressValue::Range ? kProgressRange : kProgressPosition;
  m_events.push_back({PortEvent::Progress, code, value, {}, LogColor::Black});
}

void RecordingPort::ResetProgress() {
  std::lock_guard guard(m_mutex);
  m_events.push_back({PortEvent::ResetProgress, 0, 0, {}, LogColor::Black});
}

void RecordingPort::Line(std::string_view text, LogColor color) {
  std::lock_guard guard(m_mutex);
  m_events.push_back({PortEvent::Line, 0, 0, std::string(text), color});
}

void RecordingPort::ClearLog() {
  std::lock_guard guard(m_mutex);
  // The earlier events stay; the clearing is recorded as a Blank event, which Lines acts on.
  m_events.push_back({PortEvent::Blank, 0, 0, {}, LogColor::Black});
}

std::vector<PortEvent> RecordingPort::Events() const {
  std::lock_guard guard(m_mutex);
  return m_events;
}

std::vector<unsigned> RecordingPort::LogCodes() const {
  std::vector<unsigned> codes;
  for (const auto& e : Events())
    if (e.kind == PortEvent::Log) codes.push_back(e.code);
  return codes;
}

std::vector<std::string> RecordingPort::Lines() const {
  std::vector<std::string> lines;
  for (const auto& e : Events()) {
    // For the events Line a, Blank, Line b the result is just b.
    if (e.kind == PortEvent::Blank) lines.clear();
    if (e.kind == PortEvent::Line) lines.push_back(e.text);
  }
  return lines;
}

long long RecordingPort::LastRange() const {
  // Arguments are unsigned 32-bit values, so -1 cannot be mistaken for a recorded one.
  long long value = -1;
  for (const auto& e : Events())
    if (e.kind == PortEvent::Progress && e.code == kProgressRange) value = e.argument;
  return value;
}

long long RecordingPort::LastPosition() const {
  long long value = -1;
  for (const auto& e : Events())
    if (e.kind == PortEvent::Progress && e.code == kProgressPosition) value = e.argument;
  return value;
}

void RecordingPort::Clear() {
  std::lock_guard guard(m_mutex);
  m_events.clear();
  m_phases.clear();
  m_results.clear();
}

}  // namespace varlo::test
