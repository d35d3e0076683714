// Varlo_IAP_Station.exe: the station window as a program of its own, beside
// the main window, over the system's devices and the emulator's virtual ones.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <memory>
#include <string>
#include <vector>

#include "app/device_source.h"
#include "platform/trace.h"
#include "platform/win32/debug_output.h"
#include "platform/win32/wide_text.h"
#include "ui/win32/station_window.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES | ICC_LISTVIEW_CLASSES};
  InitCommonControlsEx(&controls);
  varlo::SetTraceSink(varlo::DebuggerOutputSink());

  const auto source = varlo::MakeDeviceSource(varlo::kDeviceAuto);
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 1; words && i < count; ++i) arguments.push_back(varlo::FromWide(words[i]));
  LocalFree(words);
  std::string error;
  std::optional<varlo::StationWindowSetup> setup = varlo::StationSetupFromArguments(*source->backend, arguments, error);
  if (!setup) {
    // A window program has no console to say it on.
    MessageBoxW(nullptr, varlo::ToWide(error).c_str(), L"Varlo_IAP Station", MB_OK | MB_ICONERROR);
    return 2;
  }

  auto window = std::make_unique<varlo::win32::StationWindow>(std::move(*setup));
  window->Run(instance);
  if (window->Busy()) {
    // A run still in its device's wait is not waited for: its result is
    // lost with the window, as the technician was about to see.
    TerminateProcess(GetCurrentProcess(), 0);
  }
  return 0;
}
