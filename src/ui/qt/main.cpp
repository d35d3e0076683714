#include <QApplication>

#include "ui/qt/application.h"
#include "ui/qt/trace_category.h"

int main(int, char**) {
  // The program reads no command line: the toolkit gets the program's name only.
  int argc = 1;
  char name[] = "Varlo_IAP";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  varlo::qt::InstallTraceSink();
  auto dialog = varlo::qt::MakeMainDialog();
  return varlo::qt::RunMainDialog(*dialog);
}
