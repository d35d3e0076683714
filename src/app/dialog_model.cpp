#include "app/dialog_model.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/language_choice.h"
#include "app/link_watcher.h"
#include "history/upgrade_history.h"
#include "app/window_recording.h"
#include "config/config_loader.h"
#include "config/languages.h"
#include "config/log_texts.h"
#include "platform/log_line.h"
#include "platform/sha256.h"
#include "platform/trace.h"
#include "protocol/unit_version.h"
#include "release/release_file.h"
#include "upgrade/run_lines.h"

namespace varlo {

// Everything the dialog owns. The workers hold it too (through the
// launcher's owner), so it lives until the last of them has ended; the
// view and the UiThread are reached only while the port is open.
struct DialogModel::State final : RunEvents {
  State(DialogView& dialogView, UiThread& uiThread, HidBackend& backend, Clock& clock, LanguageTexts loaded,
        std::string problem, const DialogModelOptions& options)
      : view(&dialogView),
        ui(&uiThread),
        windowThread(std::this_thread::get_id()),
        keepAlive(options.keepAlive),
        uiLanguage(options.uiLanguage),
        localTime(options.localTime ? options.localTime : std::function<std::tm()>(LocalTimeNow)),
        texts(std::move(loaded)),
        configProblem(std::move(problem)),
        notices(options.notices),
        historyPath(options.historyPath),
        historyProblem(options.historyProblem),
        device(backend, clock) {
    targetNames = TargetNamesOf(texts);
  }

  // --- RunEvents: how device code and workers reach the window ----------

  void Log(const LogEntry& entry) override {
    if (const std::optional<RunLine> line = RunLineText(entry)) {
      AppendLine(line->text, line->color);
      return;
    }
    // The window's messages carry the code alone: the values a numbered
    // line needs (the loaded file, the identity) are this model's own.
    const unsigned code = entry.code;
    {
      std::lock_guard guard(portMutex);
      if (closed) return;
      if (ui->PostLogCode(code)) return;
    }
    std::weak_ptr<State> weak = self;
    PostToWindow([weak, code] {
      if (auto state = weak.lock(); state && !state->Closed()) state->OnLogText(code);
    });
  }

  void Progress(ProgressValue which, std::uint32_t argument) override {
    if (std::this_thread::get_id() == windowThread) {
      if (!Closed()) OnProgress(which, argument);
      return;
    }
    // Sent without the port's lock: the window takes it while it handles
    // the step.
    if (Closed()) return;
    if (ui->SendProgressStep(which, argument)) return;
    auto handled = std::make_shared<bool>(false);  // guarded by portMutex
    std::weak_ptr<State> weak = self;
    std::unique_lock lock(portMutex);
    if (closed) return;
    ui->Post([weak, handled, which, argument] {
      auto state = weak.lock();
      if (!state) return;
      if (!state->Closed()) state->OnProgress(which, argument);
      {
        std::lock_guard guard(state->portMutex);
        *handled = true;
      }
      state->portChanged.notify_all();
    });
    // End() wakes this too: a worker never waits for a window that is gone.
    portChanged.wait(lock, [&] { return *handled || closed; });
  }

  void ResetProgress() override {
    if (!Closed()) view->SetProgressPosition(0);
  }

  void ClearLog() override {
    if (!Closed()) view->SetLogText(" ");
  }

  // The window shows no phase, and takes a run's end from its log line
  // (OnLogText), which comes first.
  void Phase(UpgradePhase) override {}
  void Result(const RunResult&) override {}

  // A ready line (UTF-8, with its own "\r\n"), no timestamp; window thread
  // only.
  void AppendLine(std::string_view text, LogColor color) {
    if (!Closed()) view->AppendLogText(text, color);
  }

  void PostToWindow(std::function<void()> task) {
    std::lock_guard guard(portMutex);
    if (!closed) ui->Post(std::move(task));
  }

  bool Closed() const {
    std::lock_guard guard(portMutex);
    return closed;
  }

  void Close() {
    {
      std::lock_guard guard(portMutex);
      closed = true;
    }
    portChanged.notify_all();
  }

  // --- the log view and the progress bar --------------------------------

  void OnLogText(unsigned code) {
    if (code == LOG_UPGRADE_DONE || code == LOG_UPGRADE_FAILED) RecordRunEnd(code == LOG_UPGRADE_DONE);
    const std::tm now = localTime();
    if (++logLineCounter > kLogLinesBeforeClearing) {
      logLineCounter = 1;
      view->SetLogText("");
    }
    const LogText text = LogTextFor(texts, ResolveBlock(texts, currentLanguage), code,
                                    {image.filePath, device.IdText()});
    // The picture follows the link before the line that announces it.
    if (text.repaintsWindow) view->RepaintWindow(device.LinkUp());
    view->AppendLogText(LogLineStamp(now) + text.text + "\r\n", text.color);
  }

  void OnProgress(ProgressValue which, std::uint32_t argument) {
    if (which == ProgressValue::Range)
      view->SetProgressRange(static_cast<std::uint16_t>(argument & 0xFFFFU));
    else
      view->SetProgressPosition(argument);
  }

  // --- the history of upgrades -----------------------------------------

  // A run has started: its record is written when it ends.
  void RecordRunStart() {
    if (historyPath.empty()) return;
    runTarget = targetIndex;
    recordRun = true;
    runStartMs = device.Waits().NowMs();
  }

  // The run's end, as its worker posts it. The sequence read the units'
  // versions on its way; the run is over, so its data is no longer written.
  void RecordRunEnd(bool done) {
    if (!recordRun) return;
    recordRun = false;
    const std::shared_ptr<const UpgradeRun> run = launcher->LastRun();
    // The run's own copy of the image: the window may have let go of its own.
    const HistoryRecord record = UnitUpgradeRecord(device, "Varlo_IAP", runTarget, run ? run->image : image,
                                                   run.get(), done, device.Waits().NowMs() - runStartMs);
    const std::string why = AppendHistory(historyPath, record);
    if (why.empty() || historyProblemSaid) return;
    historyProblemSaid = true;
    const std::string line = "the upgrade history was not written: " + why;
    if (historyProblem)
      historyProblem(line);
    else
      Trace(line + "\n");
  }

  std::weak_ptr<State> self;
  DialogView* view;
  UiThread* ui;
  const std::thread::id windowThread;
  const std::shared_ptr<const void> keepAlive;
  const std::uint16_t uiLanguage;
  const std::function<std::tm()> localTime;

  mutable std::mutex portMutex;
  std::condition_variable portChanged;
  bool closed = false;  // guarded by portMutex

  // Window thread only, from here on.
  LanguageTexts texts;
  std::string configProblem;
  std::shared_ptr<WindowNotices> notices;
  TargetNames targetNames;
  int currentLanguage = 0;
  int targetIndex = kStartTargetIndex;
  unsigned logLineCounter = 0;
  FirmwareImage image;
  LinkWatcher linkWatcher;

  const std::string historyPath;
  const std::function<void(const std::string&)> historyProblem;
  // The running upgrade's target, kept for its record until it ends.
  bool recordRun = false;
  int runTarget = 0;
  std::int64_t runStartMs = 0;
  bool historyProblemSaid = false;

  LinkedDevice device;
  std::optional<UpgradeLauncher> launcher;  // made once the state is shared
};

DialogModel::DialogModel(DialogView& view, UiThread& ui, HidBackend& backend, Clock& clock, LanguageTexts texts,
                         std::string configProblem, const DialogModelOptions& options)
    : m_state(std::make_shared<State>(view, ui, backend, clock, std::move(texts), std::move(configProblem), options)) {
  m_state->self = m_state;
  m_state->launcher.emplace(m_state->device, *m_state, std::weak_ptr<const void>(m_state));
  // The window shows what the tool prints for the control panel's page sums:
  // nothing.
  m_state->launcher->SetPageSumOutput(nullptr);
}

DialogModel::~DialogModel() { End(); }

void DialogModel::Open() {
  State& s = *m_state;
  s.currentLanguage = ChooseStartLanguage(s.uiLanguage, s.texts);
  FillLanguageList(s.texts, s.currentLanguage, *s.view);
  for (int entry = 0; entry < kTargetListEntries; ++entry)
    s.view->AddTargetEntry(s.targetNames[static_cast<std::size_t>(entry)]);
  s.view->SelectTargetEntry(s.targetIndex);
  ApplyLanguage(s.texts, s.currentLanguage, *s.view);
  if (!s.configProblem.empty()) s.view->AppendLogText(ConfigFailureLine(s.configProblem), LogColor::Red);
  s.view->RepaintWindow(s.device.LinkUp());

  std::weak_ptr<State> weak = m_state;
  if (s.notices) {
    s.notices->Attach([weak](const std::string& message) {
      auto state = weak.lock();
      if (!state) return;
      state->PostToWindow([weak, message] {
        if (auto target = weak.lock(); target && !target->Closed())
          target->view->AppendLogText(message, LogColor::Red);
      });
    });
  }
  s.device.Backend().SetRemovalHandler([weak](const std::string& path) {
    auto state = weak.lock();
    if (!state) return;
    state->PostToWindow([weak, path] {
      if (auto target = weak.lock(); target && !target->Closed())
        HandleRemovalNotice(target->device, *target, path);
    });
  });
}

LinkTick DialogModel::OnLinkTimerTick() {
  State& s = *m_state;
  if (s.Closed()) return {};
  const LinkStep step = s.linkWatcher.Tick(s.device, s);
  // A device the user may not open is said once, not at every tick.
  if (step.newProblem) s.AppendLine(LinkProblemLine(step.tick), LogColor::Red);
  return step.tick;
}

void DialogModel::OnDeviceRemoved(const std::string& path) {
  State& s = *m_state;
  if (s.Closed()) return;
  HandleRemovalNotice(s.device, s, path);
}

void DialogModel::OnLoadFirmware(const FileChooser& chooseFile) {
  State& s = *m_state;
  if (s.Closed() || s.device.Claim().RunOn()) return;
  const std::optional<std::string> chosen = chooseFile ? chooseFile() : std::nullopt;
  // The chooser runs its own loop: the dialog may have ended, or a removal
  // been handled, while it was open.
  OnLoadFirmware(chosen);
}

void DialogModel::OnLoadFirmware(const std::optional<std::string>& chosenPath) {
  State& s = *m_state;
  if (s.Closed() || s.device.Claim().RunOn()) return;
  if (chosenPath && LooksLikeRelease(*chosenPath)) {
    // The image held so far stays: only the refused choice is dropped.
    s.AppendLine(LogLineStamp(s.localTime()) + ReleaseGivenAsImageLine(*chosenPath) + "\r\n", LogColor::Red);
    return;
  }
  LoadChosenFirmware(s.image, s, chosenPath);
}

UpgradeOutcome DialogModel::OnUpgrade() {
  State& s = *m_state;
  if (s.Closed()) return {};
  const UpgradeOutcome outcome = s.launcher->Launch(s.targetIndex, s.image, s.targetNames);
  if (outcome.result == LaunchResult::Started) s.RecordRunStart();
  return outcome;
}

StatusOutcome DialogModel::OnStatusRestart() {
  State& s = *m_state;
  if (s.Closed()) return {};
  return QueryStatusAndRestart(s.device, s, s.targetIndex, s.targetNames);
}

ProbeOutcome DialogModel::OnReplyProbe() {
  State& s = *m_state;
  if (s.Closed()) return {};
  return ProbeReply(s.device, s, s.targetIndex, s.targetNames);
}

CommandModeOutcome DialogModel::OnCommandMode() {
  State& s = *m_state;
  if (s.Closed()) return CommandModeResult::NotRun;
  return SwitchToCommandMode(s.device, s);
}

void DialogModel::OnLanguageSelChange() {
  State& s = *m_state;
  if (s.Closed()) return;
  ChooseLanguage(s.texts, s.currentLanguage, *s.view);
}

bool DialogModel::OnTargetSelChange(int selectedEntry) {
  State& s = *m_state;
  if (s.Closed()) return false;
  if (s.device.Claim().Held()) {
    // A worker reads the held image and the target until it ends.
    s.view->SelectTargetEntry(s.targetIndex);
    return false;
  }
  s.targetIndex = selectedEntry;
  std::string line(kSelectedPrefix);
  line += TargetName(s.texts, s.targetIndex);
  line += "\r\n";
  s.AppendLine(line, LogColor::Black);
  // A new target needs its file chosen again.
  ReleaseFirmware(s.image);
  return true;
}

void DialogModel::OnLogText(unsigned code) {
  if (!m_state->Closed()) m_state->OnLogText(code);
}

void DialogModel::OnProgress(ProgressValue which, std::uint32_t argument) {
  if (!m_state->Closed()) m_state->OnProgress(which, argument);
}

void DialogModel::End() { m_state->Close(); }

bool DialogModel::LinkUp() const { return m_state->device.LinkUp(); }
bool DialogModel::Busy() const { return m_state->device.Claim().RunOn(); }
bool DialogModel::WorkerRunning() const { return m_state->device.Claim().WorkersRunning(); }
RunEnd DialogModel::LastRunEnd() const { return m_state->launcher->LastRunEnd(); }
void DialogModel::WaitUntilWorkersEnd() const { m_state->launcher->WaitUntilIdle(); }
int DialogModel::TargetIndex() const { return m_state->targetIndex; }
int DialogModel::CurrentLanguage() const { return m_state->currentLanguage; }
const LanguageTexts& DialogModel::Texts() const { return m_state->texts; }
const FirmwareImage& DialogModel::Image() const { return m_state->image; }
LinkedDevice& DialogModel::Device() { return m_state->device; }
RunEvents& DialogModel::Events() { return *m_state; }

}  // namespace varlo
