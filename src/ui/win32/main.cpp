// Varlo_IAP.exe: the program is its one dialog; when the dialog ends, the
// program ends, whatever an upgrade worker is doing.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include <memory>

#include "app/front_end_setup.h"
#include "platform/clock.h"
#include "platform/trace.h"
#include "platform/win32/debug_output.h"
#include "ui/win32/main_dialog.h"
#include "ui/win32/system_restart.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  // The log view's control class lives in this library; without it the
  // dialog cannot be made, which the user sees as no window at all.
  LoadLibraryW(L"RICHED20.DLL");
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
  // The picture decoder is a COM object.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  varlo::SetTraceSink(varlo::DebuggerOutputSink());
  varlo::win32::RegisterForSystemRestart();

  varlo::FrontEndSetup shared = varlo::MakeFrontEndSetup();
  varlo::win32::MainDialogSetup setup;
  // The backend keeps its whole source alive for as long as a worker runs.
  setup.backend = std::shared_ptr<varlo::HidBackend>(shared.source, shared.source->backend.get());
  setup.clock = &varlo::RealClock();
  setup.texts = std::move(shared.texts);
  setup.uiLanguage = shared.options.uiLanguage;
  setup.lookup = std::move(shared.lookup);
  setup.historyPath = shared.options.historyPath;
  setup.notices = shared.options.notices;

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
