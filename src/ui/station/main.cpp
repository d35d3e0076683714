// Varlo_IAP_Station: the station window as a program of its own, beside the
// main window, over the system's devices and the emulator's virtual ones.
#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include "app/config_lookup.h"
#include "app/device_source.h"
#include "app/language_choice.h"
#include "app/upgrade_history.h"
#include "app/window_recording.h"
#include "config/ui_language.h"
#include "platform/clock.h"
#include "ui/station/station_window.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const auto source = varlo::MakeDeviceSource(varlo::kDeviceAuto);
  varlo::StartupTexts texts = varlo::LoadStartupTexts();
  const std::size_t block =
      varlo::ChooseLanguageBlock(texts.loaded.texts, std::nullopt, varlo::UserUiLanguage()).block;
  auto window = std::make_unique<varlo::qt::StationWindow>(
      varlo::qt::StationWindowSetup{*source->backend, varlo::RealClock(), std::move(texts.loaded.texts), block, {},
                                   varlo::UserHistoryPath(), varlo::RecordingFileFromEnvironment().value_or("")});
  window->show();
  const int exit = application.exec();
  if (window->Busy()) {
    // A run still in its device's wait is not waited for: its result is
    // lost with the window, as the technician was about to see.
    std::fflush(nullptr);
    std::quick_exit(exit);
  }
  return exit;
}
