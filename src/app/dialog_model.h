// The main dialog without a toolkit: what the window owns and every handler
// of its event table except painting. A front-end builds its widgets, makes a
// DialogModel over a DialogView and a UiThread, calls Open() once the widgets
// exist, forwards each event to the matching handler on the window's thread,
// and calls End() before it destroys anything.
//
// Worker threads reach the dialog only through Events(): log codes are
// posted, progress is sent and waited for. End() closes that port first, so a
// worker blocked in a progress send returns at once and later posts are
// dropped. Nothing the workers still use is destroyed while they run: they
// share ownership of the model's device records, port and launcher (and of
// DialogModelOptions::keepAlive), so the process may end, or the model be
// destroyed, without waiting for them.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/dialog_view.h"
#include "app/outcomes.h"
#include "config/language_texts.h"
#include "link/linked_device.h"
#include "platform/clock.h"
#include "platform/hid_backend.h"
#include "upgrade/firmware_image.h"

namespace varlo {

class WindowNotices;

struct DialogModelOptions {
  // The user's UI language (a Windows LANGID); see UserUiLanguage().
  std::uint16_t uiLanguage = 0x0409;
  // The local time of day for the log's timestamps; the system's when empty.
  std::function<std::tm()> localTime;
  // Held as long as the model or any of its workers lives: whatever keeps
  // `backend` alive (a DeviceSource), so a worker never outlives it.
  std::shared_ptr<const void> keepAlive;
  // Where every upgrade the window runs is recorded (UserHistoryPath() for
  // the user's own history); nowhere when empty.
  std::string historyPath;
  // Says, once, that the history could not be written; the log view's lines
  // stay as they are. The debug trace when empty.
  std::function<void(const std::string&)> historyProblem;
  // Lines from outside the dialog for its log, shown in red once it is open.
  std::shared_ptr<WindowNotices> notices;
};

// A log view holds at most this many timestamped lines; the next one clears it.
inline constexpr unsigned kLogLinesBeforeClearing = 999;
// Only entries 0 (control panel) and 1 (master) are offered in the list.
inline constexpr int kTargetListEntries = 2;
inline constexpr int kStartTargetIndex = 1;
inline constexpr std::string_view kSelectedPrefix = "Selected";

class DialogModel {
public:
  // `backend` and `clock` outlive the model and every worker: the process
  // keeps them, or `options.keepAlive` does. `configProblem` is the reason
  // Config.xml gave no block ("" when it did); `texts` then holds the
  // built-in English block. Made on the window's thread.
  DialogModel(DialogView& view, UiThread& ui, HidBackend& backend, Clock& clock, LanguageTexts texts,
              std::string configProblem, const DialogModelOptions& options = {});
  ~DialogModel();
  DialogModel(const DialogModel&) = delete;
  DialogModel& operator=(const DialogModel&) = delete;

  // Steps 4 to 9 of the opening sequence that concern the model: the
  // starting language, both lists, the captions, the red line of a config
  // problem, the OFF picture; takes the backend's removal notices, which
  // are handled on the window's thread through the UiThread, so a front-end
  // registers for none of its own. The front-end starts its own 500 ms
  // timer and calls OnLinkTimerTick from it.
  void Open();

  // Event handlers, window thread only. Each keeps its log lines and returns
  // what happened.
  LinkTick OnLinkTimerTick();
  // A removal notice, delivered on the window's thread.
  void OnDeviceRemoved(const std::string& path);
  // Button 1000. `chooseFile` is the front-end's file chooser (nothing when
  // the user cancels); while a run is on the button does nothing, so the
  // chooser is not even opened.
  using FileChooser = std::function<std::optional<std::string>()>;
  void OnLoadFirmware(const FileChooser& chooseFile);
  // The same with the choice already made; empty = cancelled.
  void OnLoadFirmware(const std::optional<std::string>& chosenPath);
  UpgradeOutcome OnUpgrade();
  StatusOutcome OnStatusRestart();
  ProbeOutcome OnReplyProbe();
  CommandModeOutcome OnCommandMode();
  void OnLanguageSelChange();
  // False when refused: while the device is claimed or a worker runs the held
  // image must stay, so the previous entry is selected again.
  bool OnTargetSelChange(int selectedEntry);
  void OnLogText(unsigned code);
  void OnProgress(ProgressValue which, std::uint32_t argument);

  // The dialog ends (exit button, Esc, Enter, close box): closes the worker
  // port, so nothing reaches the view any more. Does not wait for workers.
  void End();

  // For the front-end's painting and tests.
  bool LinkUp() const;
  bool Busy() const;
  bool WorkerRunning() const;
  // How the latest started run ended; Running before any or while it runs.
  RunEnd LastRunEnd() const;
  // Blocks until no worker runs. For tests and tools; a window never waits.
  void WaitUntilWorkersEnd() const;
  int TargetIndex() const;
  int CurrentLanguage() const;
  const LanguageTexts& Texts() const;
  const FirmwareImage& Image() const;
  LinkedDevice& Device();
  RunEvents& Events();

  struct State;

private:
  std::shared_ptr<State> m_state;  // shared with the workers, so it outlives End()
};

}  // namespace varlo
