#include <QApplication>

#include "ui/qt/main_dialog.h"
#include "ui/qt/trace_category.h"

int main(int, char**) {
  // The program reads no command line: the toolkit gets the program's name only.
  int argc = 1;
  char name[] = "Varlo_IAP";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  varlo::qt::InstallTraceSink();
  const QString dir = QStringLiteral(".//Config//");
  varlo::qt::MainDialog dialog({dir + "logo.ico", dir + "Logo.png", dir + "ON.png", dir + "OFF.png"});
  dialog.exec();
  return 0;
}
