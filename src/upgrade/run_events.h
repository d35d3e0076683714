// What the link, the maintenance actions, the upgrade launch and its workers
// tell whoever shows them: the window's model, a station's run, the tool's
// terminal and the tests each implement it. Everything is said in the
// upgrade's own words (a code and what it carries, a phase, a result); the
// words a person reads are the front-end's to choose. Nothing here says how a
// front-end carries an event to its own thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/log_code.h"
#include "upgrade/verified.h"

namespace varlo {

// Which of the progress bar's two values a progress event sets.
enum class ProgressValue { Range, Position };

// One line of the log: a numbered code whose text the configuration holds
// (platform/log_code.h), or one of the program's own lines
// (upgrade/run_lines.h), with the values its text needs.
struct LogEntry {
  LogEntry(unsigned logCode) : code(logCode) {}  // NOLINT: a bare code is an entry without values
  LogEntry(unsigned logCode, std::string unitName, std::string carried = {})
      : code(logCode), unit(std::move(unitName)), value(std::move(carried)) {}

  unsigned code;
  std::string unit;   // the target's name, for a line about one unit
  // LOG_FILE_LOADED: the file's path; LOG_DEVICE_ID: the device's identity
  // (untrusted text); a unit's reply: its bytes in hex.
  std::string value;
};

// What a unit's run is doing. The bar's position alone cannot tell: after
// the last page it stands still through the flash check and the restart.
enum class UpgradePhase { CommandMode, Versions, BootLoader, Erase, Write, FlashCheck, Restart };

enum class RunEnd { Running, Done, Failed };

// How a started run ended.
struct RunResult {
  RunEnd end = RunEnd::Failed;  // Done or Failed
  Verified verified = Verified::None;  // what a success rests on
  bool deviceLost = false;  // it ended because its device went away or was replaced

  bool operator==(const RunResult&) const = default;
};

class RunEvents {
public:
  virtual ~RunEvents() = default;

  // A line of the log. A numbered code is queued and never waits, from any
  // thread; the program's own lines come from the window's thread only and
  // are shown at once, in order with ClearLog.
  virtual void Log(const LogEntry& entry) = 0;

  // The bar's range or position. Returns only once it is shown; any thread,
  // and on the window's own it is shown at once.
  virtual void Progress(ProgressValue which, std::uint32_t value) = 0;

  // The bar back at its start, as the window's own handlers reset it.
  virtual void ResetProgress() = 0;

  // The whole log replaced by a single blank before an answer is shown;
  // window thread only.
  virtual void ClearLog() = 0;

  // A run's worker: the run has entered `phase`, told before the progress
  // that belongs to it, and only when it changes.
  virtual void Phase(UpgradePhase phase) = 0;

  // A run's worker: the run is over, told once per started run after its
  // last log line and before its claim on the device is given back. A run
  // that got no thread at all is told from the launch.
  virtual void Result(const RunResult& result) = 0;
};

}  // namespace varlo
