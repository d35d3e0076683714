// Varlo_IAP_Station.exe's window: a thin Win32 view of StationWindowModel,
// as the Qt station window is. The technician picks the target unit and the
// firmware file once; one tile per attached device shows its run; the start
// button upgrades every waiting device and "Upgrade on plug" does so for
// each device as it arrives; the results list below can be saved as CSV.
// Worker threads never touch a control: the window reads the station's
// snapshot on its own timer. Keyboard: tab order, the labels' mnemonics,
// Ctrl+O (file), F5 (start), Ctrl+S (save).
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "app/station_window_model.h"
#include "ui/win32/station_tiles.h"

namespace varlo::win32 {

inline constexpr UINT_PTR kStationLookTimerId = 1;
inline constexpr UINT_PTR kStationRedrawTimerId = 2;

struct StationWindowHooks {
  // Off for tests: no timers; they call Look and Redraw themselves.
  bool timers = true;
  // The file choosers; the system's dialogs when empty.
  std::function<std::optional<std::string>()> chooseFile;
  std::function<std::optional<std::string>()> chooseResultsFile;
};

class StationWindow {
public:
  explicit StationWindow(StationWindowSetup setup, StationWindowHooks hooks = {});
  ~StationWindow();
  StationWindow(const StationWindow&) = delete;
  StationWindow& operator=(const StationWindow&) = delete;

  // The window, modeless, on the calling thread; nullptr on failure.
  HWND Create(HINSTANCE instance);
  // Creates the window and runs its message loop until it is closed.
  void Run(HINSTANCE instance);
  // What the message loop does first with each message: the shortcuts and
  // the dialog keys (tab, mnemonics). True when the message was taken.
  bool PreTranslate(MSG& message);

  HWND Window() const { return m_window; }

  // What the file button does once a file is chosen (see the model); false
  // with the red line shown when the file cannot be used.
  bool LoadFirmwareFile(const std::string& path);
  bool SaveResults(const std::string& path) const { return m_model.SaveResults(path); }

  // What the timers do.
  void Look();
  void Redraw();

  Station* Model() { return m_model.station(); }
  bool Busy() const { return m_model.Busy(); }
  const StationTiles& Tiles() const { return m_tiles; }

private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam);
  BOOL OnInitDialog();
  void OnCommand(int control, int notification);
  void OnChooseFile();
  void OnSaveResults();
  void LoadProfile();
  void Started();
  bool Refuse(const std::string& why);
  void SetStatus(const std::string& text, bool red);
  void AddResultColumns();
  HWND Item(int id) const { return GetDlgItem(m_window, id); }

  StationWindowModel m_model;
  StationWindowHooks m_hooks;
  HWND m_window = nullptr;
  HACCEL m_accelerators = nullptr;
  HICON m_icon = nullptr;
  bool m_ownLoop = false;
  bool m_statusRed = false;
  std::string m_status;  // what the status line shows, to set it only when it changes
  StationTiles m_tiles;
};

}  // namespace varlo::win32
