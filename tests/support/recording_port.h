// RunEvents that record what device code told the window, in order.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "upgrade/run_events.h"

namespace varlo::test {

struct PortEvent {
  enum Kind { Log, Progress, ResetProgress, Line, Blank } kind;
  unsigned code = 0;          // Log; for Progress kProgressRange or kProgressPosition
  std::uint32_t argument = 0; // Progress
  std::string text;           // Line
  LogColor color = LogColor::Black;

  bool operator==(const PortEvent&) const = default;
};

// The numbers the recorded transcripts under tests/upgrade/conversation/
// carry for the two progress values.
inline constexpr unsigned kProgressRange = 7;
inline constexpr unsigned kProgressPosition = 8;

// The events tests expect most, spelt short.
inline PortEvent Line(std::string_view text, LogColor color = LogColor::Black) {
  return {PortEvent::Line, 0, 0, std::string(text), color};
}
inline const PortEvent kBlank{PortEvent::Blank, 0, 0, {}, LogColor::Black};
inline const PortEvent kReset{PortEvent::ResetProgress, 0, 0, {}, LogColor::Black};

// The program's own lines are recorded in the words a front-end shows them
// with; phases and results apart, as the transcripts do not carry them.
class RecordingPort : public RunEvents {
public:
  void Log(const LogEntry& entry) override;
  void Progress(ProgressValue which, std::uint32_t value) override;
  void ResetProgress() override;
  void ClearLog() override;
  void Phase(UpgradePhase phase) override;
  void Result(const RunResult& result) override;

  // A line already in the log before what a test looks at.
  void Line(std::string_view text, LogColor color);

  std::vector<PortEvent> Events() const;
  std::vector<UpgradePhase> Phases() const;
  std::vector<RunResult> Results() const;
  std::vector<unsigned> LogCodes() const;
  // Direct lines since the last blank, joined.
  std::vector<std::string> Lines() const;
  // The last range and position set, or -1.
  long long LastRange() const;
  long long LastPosition() const;
  void Clear();

private:
  mutable std::mutex m_mutex;
  std::vector<PortEvent> m_events;
  std::vector<UpgradePhase> m_phases;
  std::vector<RunResult> m_results;
};

}  // namespace varlo::test
