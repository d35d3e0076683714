// What the dialog model asks of a window, and how work reaches the window's
// thread. The Qt window, the Win32 dialog, the command-line tool and the
// tests each implement these two interfaces; every decision stays in the
// model (dialog_model.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "config/languages.h"
#include "upgrade/run_events.h"

namespace varlo {

// Every call comes on the window's thread. Texts are UTF-8 and are data:
// a view shows them literally, never as markup.
class DialogView : public LanguageView {
public:
  // The log view (1009). `text` carries its own "\r\n"; the view inserts it
  // at the end in `color` and scrolls to the last line.
  virtual void AppendLogText(std::string_view text, LogColor color) = 0;
  // The whole log text becomes `text` (empty: cleared; " ": the blank of the
  // command-mode entry).
  virtual void SetLogText(std::string_view text) = 0;

  // The progress bar (1007). The bar keeps the shown position within its
  // range itself.
  virtual void SetProgressRange(std::uint16_t upper) = 0;
  virtual void SetProgressPosition(std::uint32_t position) = 0;

  // Codes 4 and 5: repaint the whole window; the link picture shows ON for
  // `linkUp`, OFF otherwise.
  virtual void RepaintWindow(bool linkUp) = 0;

  // The target list (1015).
  virtual void AddTargetEntry(std::string_view name) = 0;
  virtual void SelectTargetEntry(int index) = 0;
};

// How other threads reach the window's thread. Post is queued and returns at
// once, never running the task itself; tasks run on the window's thread in
// the order posted. A task posted after the window has gone may be dropped.
class UiThread {
public:
  virtual ~UiThread() = default;
  virtual void Post(std::function<void()> task) = 0;

  // A window whose own messages carry the workers' log codes and progress
  // steps takes them here instead of as tasks; false means "use Post".
  // PostLogCode queues the code like Post and returns at once; the window
  // hands it to DialogModel::OnLogText. SendProgressStep returns once the
  // window has handed the step to DialogModel::OnProgress, or at once when
  // the window is gone.
  virtual bool PostLogCode(unsigned /*code*/) { return false; }
  virtual bool SendProgressStep(ProgressValue /*which*/, std::uint32_t /*value*/) { return false; }
};

}  // namespace varlo
