// A DialogPort that records what device code told the window, in order.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dialog_port.h"

namespace varlo::test {

struct PortEvent {
  enum Kind { Log, Progress, ResetProgress, Line, Blank } kind;
  unsigned code = 0;          // Log, Progress
  std::uint32_t argument = 0; // Progress
  std::string text;           // Line
  LogColor color = LogColor::Black;

  bool operator==(const PortEvent&) const = default;
};

// The events tests expect most, spelt short.
inline PortEvent Line(std::string_view text, LogColor color = LogColor::Black) {
  return {PortEvent::Line, 0, 0, std::string(text), color};
}
inline const PortEvent kBlank{PortEvent::Blank, 0, 0, {}, LogColor::Black};
inline const PortEvent kReset{PortEvent::ResetProgress, 0, 0, {}, LogColor::Black};

class RecordingPort : public DialogPort {
public:
  void PostLog(unsigned code) override;
  void SendProgress(unsigned code, std::uint32_t argument) override;
  void ResetProgress() override;
  void AppendLog(std::string_view text, LogColor color) override;
  void ReplaceLogWithBlank() override;

  std::vector<PortEvent> Events() const;
  std::vector<unsigned> LogCodes() const;
  // Direct lines since the last blank, joined.
  std::vector<std::string> Lines() const;
  // Last PROGRESS_SET_RANGE and PROGRESS_SET_POS arguments, or -1.
  long long LastRange() const;
  long long LastPosition() const;
  void Clear();

private:
  mutable std::mutex m_mutex;
  std::vector<PortEvent> m_events;
};

}  // namespace varlo::test
