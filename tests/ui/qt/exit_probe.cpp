// The product's way out while an upgrade runs: the program's own wiring
// (in-process emulator on the real clock), an upgrade started, Esc pressed
// while the worker sends pages. The process must end at once with code 0,
// without waiting for the worker and without a crash; any other end is a
// failure.
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "ui/qt/application.h"

int main() {
  int argc = 1;
  char name[] = "ui_exit_probe";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  auto dialog = varlo::qt::MakeMainDialog(varlo::MakeFrontEndSetup(varlo::kDeviceEmulator));
  auto* progress = qobject_cast<QProgressBar*>(dialog->Control(varlo::DialogControl::Progress));

  // The image is read at loading, so the file goes at once: the process
  // leaves no destructors behind to remove it.
  const QString firmware = QDir::temp().filePath(QStringLiteral("varlo-exit-probe-%1.bin").arg(getpid()));
  std::vector<char> bytes(96 * 1024, '\x5A');
  std::ofstream(firmware.toStdString(), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  QTimer poll;
  int step = 0;
  int ticks = 0;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (++ticks > 600) {  // 30 s: the dialog never got that far
      std::fprintf(stderr, "stuck at step %d\n", step);
      std::exit(2);
    }
    if (step == 0 && dialog->Model().LinkUp()) {
      QTimer::singleShot(0, [&] {
        if (auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
          chooser->selectFile(firmware);
          static_cast<QDialog*>(chooser)->accept();
        }
      });
      qobject_cast<QPushButton*>(dialog->Control(varlo::DialogControl::LoadFirmware))->click();
      QFile::remove(firmware);
      qobject_cast<QPushButton*>(dialog->Control(varlo::DialogControl::Upgrade))->click();
      step = 1;
    } else if (step == 1 && progress->value() >= 2 && dialog->Model().WorkerRunning()) {
      std::printf("worker running when Esc ends the dialog\n");
      std::fflush(stdout);
      QCoreApplication::postEvent(dialog.get(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
      step = 2;
    }
  });
  poll.start(50);
  varlo::qt::RunMainDialog(*dialog);
  // Only a dialog that ended with no worker running gets here.
  std::fprintf(stderr, "the dialog ended without a running worker\n");
  return 3;
}
