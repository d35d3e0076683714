// The command-line tool's window: the run events (log lines, progress and
// the run's phase) as terminal text or JSON lines.
#pragma once

#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "cli/err_writer.h"
#include "platform/clock.h"
#include "upgrade/run_events.h"

namespace varlo::cli {

class JsonLine;

struct LogLine {
  std::string text;  // UTF-8, without line end
  LogColor color = LogColor::Black;
};

// What the unit is doing, named beside the progress: a keyword for JSON and
// words for a person; `page`/`pages` while pages are written, else 0.
struct ProgressPhase {
  std::string keyword;
  std::string text;
  std::uint32_t page = 0;
  std::uint32_t pages = 0;
};

struct TerminalOptions {
  bool json = false;
  bool color = false;         // red lines in red (standard output is a colour terminal)
  bool liveProgress = false;  // standard error is a terminal: redraw one bar line
};

class TerminalPort final : public RunEvents {
public:
  // The words of a numbered log line.
  using TextForCode = std::function<LogLine(const LogEntry& entry)>;
  using LocalTime = std::function<std::tm()>;
  // The phase a run told, named at a progress position. Called with the
  // port's lock held, on whichever thread sends the progress.
  using PhaseSource = std::function<ProgressPhase(UpgradePhase told, std::uint32_t position)>;

  TerminalPort(std::ostream& out, std::ostream& err, TerminalOptions options, TextForCode textForCode,
               Clock& clock, LocalTime localTime = {});

  void Log(const LogEntry& entry) override;
  void Progress(ProgressValue which, std::uint32_t value) override;
  void ResetProgress() override;
  void ClearLog() override;
  void Phase(UpgradePhase phase) override;
  void Result(const RunResult& result) override;

  // A ready line of the tool's own (UTF-8), without a time stamp.
  void Line(std::string_view text, LogColor color);

  // How the latest run ended, as it told; none before it has.
  std::optional<RunResult> LastResult() const;

  // Shows the count as pages: a run of `total` pages whose progress position
  // is the page count plus `positionOfFirstPage`.
  void SetPages(std::uint32_t total, std::uint32_t positionOfFirstPage);

  // Names the phase beside the progress from now on, once a run tells one;
  // forgets the phase and the result told so far. Set it while no worker
  // runs.
  void SetPhaseSource(PhaseSource source);

  // The linked device's location and identity, carried by every JSON line
  // from now on (the run's events, its errors and its result).
  void SetDevice(std::string location, std::string identity);
  void AddDeviceFields(JsonLine& line) const;

  // Ends a live progress line so that what follows starts on its own line.
  void FinishProgress();

  std::uint32_t Range() const;
  std::uint32_t Position() const;

private:
  void AddDeviceFieldsLocked(JsonLine& line) const;
  // `time` is null for a line the log writes without a stamp.
  void WriteLog(const std::tm* time, std::string_view text, LogColor color, int code);
  void DrawProgress(bool phaseChanged);
  std::string Count() const;
  // The phase's words when one is known, else the count.
  std::string Status() const;

  std::ostream& m_out;
  ErrWriter m_err;
  TerminalOptions m_options;
  TextForCode m_textForCode;
  Clock& m_clock;
  LocalTime m_localTime;

  mutable std::mutex m_mutex;
  std::uint32_t m_range = 100;
  bool m_rangeSet = false;
  std::uint32_t m_pageTotal = 0;  // 0: no page count known, show raw positions
  std::uint32_t m_pageOffset = 0;  // no bar until a run announces its length
  std::uint32_t m_position = 0;
  int m_lastDecile = 0;
  bool m_barShown = false;
  std::int64_t m_startMs = -1;
  std::uint32_t m_startPosition = 0;
  PhaseSource m_phaseSource;
  std::optional<UpgradePhase> m_toldPhase;
  std::optional<ProgressPhase> m_phase;  // as the last progress named it
  std::optional<RunResult> m_result;
  std::optional<std::pair<std::string, std::string>> m_device;  // location, identity
};

// The phases of a run of target `target` (see UpgradePhaseAt) with an image
// of `pages` pages.
TerminalPort::PhaseSource UnitPhases(int target, std::uint32_t pages);

}  // namespace varlo::cli
