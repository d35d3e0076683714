#include <QApplication>

#include "app/window_recording.h"
#include "platform/clock.h"
#include "ui/qt/application.h"
#include "ui/qt/trace_category.h"

int main(int, char**) {
  // The program reads no command line: the toolkit gets the program's name only.
  int argc = 1;
  char name[] = "Varlo_IAP";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  varlo::qt::InstallTraceSink();
  auto source = varlo::MakeDeviceSource(varlo::kDeviceAuto);
  source->backend = varlo::RecordWhenAsked(std::move(source->backend), "Varlo_IAP", varlo::RealClock());
  auto dialog = varlo::qt::MakeMainDialog(std::move(source));
  return varlo::qt::RunMainDialog(*dialog);
}
