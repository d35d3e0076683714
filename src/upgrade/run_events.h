// What the link, the maintenance actions, the upgrade launch and its workers
// tell whoever shows them: the window's model, a station's run, the tool's
// terminal and the tests each implement it. Nothing here says how a front-end
// carries an event to its own thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/log_code.h"

namespace varlo {

// Which of the progress bar's two values a progress event sets.
enum class ProgressValue { Range, Position };

class RunEvents {
public:
  virtual ~RunEvents() = default;

  // A numbered log line, its text looked up by whoever shows it. Queued,
  // never waits; any thread.
  virtual void Log(unsigned code) = 0;

  // The bar's range or position. Returns only once it is shown; any thread,
  // and on the window's own it is shown at once.
  virtual void Progress(ProgressValue which, std::uint32_t value) = 0;

  // The bar back at its start, as the window's own handlers reset it.
  virtual void ResetProgress() = 0;

  // A ready line (UTF-8, with its own "\r\n"), no timestamp; window thread only.
  virtual void Line(std::string_view text, LogColor color) = 0;

  // The whole log replaced by a single blank before an answer is shown;
  // window thread only.
  virtual void ClearLog() = 0;
};

}  // namespace varlo
