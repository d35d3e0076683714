// The Win32 dialog of template 102: a thin front-end of DialogModel. It owns
// the controls, the fonts and the pictures; every decision is the model's.
// The window's thread is the thread that creates the dialog.
#pragma once

#include <windows.h>
#include <richedit.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/config_lookup.h"
#include "app/dialog_model.h"
#include "app/dialog_view.h"
#include "config/config_loader.h"
#include "link/discovery.h"
#include "ui/win32/picture.h"

namespace varlo::win32 {

// Runs a task posted by UiThread::Post; lParam owns a heap std::function.
inline constexpr UINT kWmRunTask = WM_APP + 1;
inline constexpr UINT_PTR kLinkTimerId = 1;

// The window's own messages for the workers' run events: a log code in
// wParam (posted), and a progress step (sent) with its kind in wParam and its
// value in lParam.
inline constexpr UINT WM_LOG_TEXT = 0x0408;
inline constexpr UINT WM_PROGRESS = 0x0409;
inline constexpr WPARAM PROGRESS_SET_RANGE = 7;
inline constexpr WPARAM PROGRESS_SET_POS = 8;

// What a worker's WM_LOG_TEXT carries beside its code; the log ignores it.
inline constexpr LPARAM kWorkerLogArgument = 2;

inline constexpr COLORREF kLogBlack = RGB(0, 0, 0);
inline constexpr COLORREF kLogRed = RGB(255, 0, 0);

// The rich edit's character format record: its size goes on the wire to
// the control.
static_assert(sizeof(CHARFORMATW) == 92);

struct MainDialogSetup {
  std::shared_ptr<HidBackend> backend;  // kept alive as long as any worker
  Clock* clock = nullptr;
  WindowTexts texts;
  std::uint16_t uiLanguage = 0x0409;
  std::function<std::tm()> localTime;  // the system's when empty
  // Where the icon and the pictures are looked for.
  ConfigLookup lookup;
  // Off for tests: no link timer. Removal notices come through the backend
  // (DialogModel::Open), never through a registration of the dialog's own,
  // so an unplug is handled once.
  bool watchDevices = true;
  // Where every upgrade is recorded; nowhere when empty (tests).
  std::string historyPath;
  // Button 1000's file chooser; the system's open-file dialog when empty.
  DialogModel::FileChooser chooseFirmware;
  // Lines for the log from outside the dialog (a recording that fails).
  std::shared_ptr<WindowNotices> notices;
};

class MainDialog final : public DialogView, public UiThread {
public:
  explicit MainDialog(MainDialogSetup setup);
  ~MainDialog() override;
  MainDialog(const MainDialog&) = delete;
  MainDialog& operator=(const MainDialog&) = delete;

  // The program's life: the dialog runs modally until one of its ways of
  // ending.
  void RunModal(HINSTANCE instance);
  // A modeless dialog on the calling thread, for tests; nullptr on failure.
  HWND Create(HINSTANCE instance);
  void Destroy();

  HWND Window() const { return m_window; }
  DialogModel* Model() { return m_model.get(); }
  const CHARFORMATW& LogFormat() const { return m_logFormat; }
  HFONT ControlFont() const { return m_controlFont; }
  bool WorkerRunning() const;
  // The picture the link area shows now: read from the link at every paint.
  const Picture* LinkPicture() const;
  const std::array<Picture, 3>& Pictures() const { return m_images; }

  // LanguageView
  void SetWindowTitle(std::u16string_view title) override;
  void SetButtonCaption(LanguageButton button, std::u16string_view caption) override;
  void AddLanguageEntry(std::u16string_view name) override;
  void SelectLanguageEntry(int index) override;
  int SelectedLanguageEntry() const override;

  // DialogView
  void AppendLogText(std::string_view text, LogColor color) override;
  void SetLogText(std::string_view text) override;
  void SetProgressRange(std::uint16_t upper) override;
  void SetProgressPosition(std::uint32_t position) override;
  void RepaintWindow(bool linkUp) override;
  void AddTargetEntry(std::string_view name) override;
  void SelectTargetEntry(int index) override;

  // UiThread: a private message carries a task to the window's thread; the
  // workers' log codes and progress steps travel as WM_LOG_TEXT (posted) and
  // WM_PROGRESS (sent).
  void Post(std::function<void()> task) override;
  bool PostLogCode(unsigned code) override;
  bool SendProgressStep(ProgressValue which, std::uint32_t value) override;

private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam);

  BOOL OnInitDialog();
  void LoadPictures();
  void ApplyControlFonts();
  void OnPaint();
  void OnDrawItem(const DRAWITEMSTRUCT& item);
  void OnCommand(int control, int notification);
  void OnLoadFirmware();
  std::optional<std::string> ChooseFirmwareFile();
  void OnExit();
  void EndDialogNow(int result);
  void InsertLogText(const std::wstring& text);
  void DropPendingTasks();

  MainDialogSetup m_setup;
  bool m_modal = false;
  std::atomic<HWND> m_window{nullptr};

  HICON m_hIcon = nullptr;
  HWND m_progress = nullptr;
  HWND m_log = nullptr;
  HWND m_comboLanguage = nullptr;
  HWND m_comboTarget = nullptr;
  CHARFORMATW m_logFormat{};
  HFONT m_controlFont = nullptr;
  std::array<Picture, 3> m_images;  // logo, ON, OFF

  std::unique_ptr<DialogModel> m_model;
};

}  // namespace varlo::win32
