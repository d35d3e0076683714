// Varlo_IAP.exe: the program is its one dialog; when the dialog ends, the
// program ends, whatever an upgrade worker is doing.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include <memory>

#include "app/config_lookup.h"
#include "app/window_recording.h"
#include "config/ui_language.h"
#include "platform/clock.h"
#include "platform/trace.h"
#include "platform/vdev/system_backend.h"
#include "platform/win32/debug_output.h"
#include "ui/win32/main_dialog.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  // The log view's control class lives in this library; without it the
  // dialog cannot be made, which the user sees as no window at all.
  LoadLibraryW(L"RICHED20.DLL");
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
  // The picture decoder is a COM object.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  varlo::SetTraceSink(varlo::DebuggerOutputSink());

  const varlo::ConfigLookup lookup = varlo::ConfigLookup::Default();
  varlo::win32::MainDialogSetup setup;
  setup.backend = std::shared_ptr<varlo::HidBackend>(
      varlo::RecordWhenAsked(varlo::MakeSystemHidBackend(), "Varlo_IAP", varlo::RealClock()));
  setup.clock = &varlo::RealClock();
  setup.texts = varlo::LoadStartupTexts(lookup).loaded;
  setup.uiLanguage = varlo::UserUiLanguage();
  setup.configFolders = lookup.folders;

  auto dialog = std::make_unique<varlo::win32::MainDialog>(std::move(setup));
  dialog->RunModal(instance);
  if (dialog->WorkerRunning()) {
    // Nothing waits for a running upgrade: the process ends here, before
    // anything a worker still uses is torn down.
    TerminateProcess(GetCurrentProcess(), 0);
  }
  dialog.reset();
  CoUninitialize();
  return 0;
}
