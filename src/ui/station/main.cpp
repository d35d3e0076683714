// Varlo_IAP_Station: the station window as a program of its own, beside the
// main window, over the system's devices and the emulator's virtual ones.
#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include "app/config_lookup.h"
#include "app/device_source.h"
#include "app/language_choice.h"
#include "history/upgrade_history.h"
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
  varlo::qt::StationWindowSetup setup{*source->backend, varlo::RealClock(), std::move(texts.loaded.texts), block, {},
                                      varlo::UserHistoryPath(), varlo::RecordingFileFromEnvironment().value_or("")};
  // The line's engineer starts the window with a locked profile, or allows
  // what the tool's --device all upgrade allows; the window offers none of it.
  const QStringList arguments = application.arguments().mid(1);
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (argument == QStringLiteral("--profile") && i + 1 < arguments.size()) {
      setup.profile = arguments[++i].toStdString();
    } else if (argument == QStringLiteral("--allow-unsigned")) {
      setup.allowUnsigned = true;
    } else if (argument == QStringLiteral("--allow-older")) {
      setup.allowOlder = true;
    } else {
      std::fprintf(stderr, "Varlo_IAP_Station: unknown argument (--profile FILE, --allow-unsigned, --allow-older)\n");
      return 2;
    }
  }
  auto window = std::make_unique<varlo::qt::StationWindow>(std::move(setup));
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
