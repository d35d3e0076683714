// Varlo_IAP_Station: the station window as a program of its own, beside the
// main window, over the system's devices and the emulator's virtual ones.
#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include "app/device_source.h"
#include "ui/station/station_window.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const auto source = varlo::MakeDeviceSource(varlo::kDeviceAuto);
  std::vector<std::string> arguments;
  for (const QString& argument : application.arguments().mid(1)) arguments.push_back(argument.toStdString());
  std::string error;
  std::optional<varlo::StationWindowSetup> setup = varlo::StationSetupFromArguments(*source->backend, arguments, error);
  if (!setup) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  auto window = std::make_unique<varlo::qt::StationWindow>(std::move(*setup));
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
