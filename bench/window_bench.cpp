// What the window costs: the time from the process's start to the first
// painted frame of the idle dialog, the peak resident memory after a
// 128-page master upgrade against the in-process emulator on the real clock,
// and the processor time an idle window with no device takes.
//
//   window_bench upgrade      first frame, then the upgrade and peak memory
//   window_bench idle SECONDS no device at all (an empty private devices
//                             folder, no hidraw node of ours): CPU while idle
//
// Run from the source tree (for Config/) on any Qt platform; see
// docs/performance.md.
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ui/qt/application.h"

namespace {

using namespace std::chrono;

// Seconds since the process started, from the kernel's record of its start
// (clock ticks, so within 1/CLK_TCK).
double SecondsSinceProcessStart() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;  // field 22: starttime
  const double started = std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 - started;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Notes the first paint of the dialog, once it has been drawn.
class FirstFrame : public QObject {
public:
  explicit FirstFrame(std::function<void()> then) : m_then(std::move(then)) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint && !m_seen) {
      m_seen = true;
      QTimer::singleShot(0, this, m_then);  // after this frame's painting
    }
    return false;
  }

private:
  std::function<void()> m_then;
  bool m_seen = false;
};

QString WriteFirmware(std::size_t bytes) {
  std::vector<char> data(bytes);
  std::mt19937 random(11);
  for (char& byte : data) byte = static_cast<char>(random() & 0xFF);
  const QString path = QDir::temp().filePath(QStringLiteral("varlo-window-bench-%1.bin").arg(getpid()));
  std::ofstream(path.toStdString(), std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  const steady_clock::time_point mainEntered = steady_clock::now();
  const double beforeMain = SecondsSinceProcessStart();
  const std::string mode = argc > 1 ? argv[1] : "upgrade";
  const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 10;

  if (mode == "idle") {
    // A private, empty devices folder: nothing to find but what the system has.
    static char dir[] = "/tmp/varlo-window-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 2;
    setenv("VARLO_IAP_DEVICES_DIR", dir, 1);
  }

  int qtArgc = 1;
  char name[] = "window_bench";
  char* qtArgv[] = {name, nullptr};
  QApplication application(qtArgc, qtArgv);
  auto dialog = varlo::qt::MakeMainDialog(
      varlo::MakeFrontEndSetup(mode == "idle" ? varlo::kDeviceAuto : varlo::kDeviceEmulator));
  auto* progress = qobject_cast<QProgressBar*>(dialog->Control(varlo::DialogControl::Progress));
  auto* log = qobject_cast<QTextEdit*>(dialog->Control(varlo::DialogControl::Log));
  const QString doneText = [&] {
    const std::u16string& text = dialog->Model().Texts().Text(18, static_cast<std::size_t>(
                                                                         dialog->Model().CurrentLanguage()));
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
  }();

  FirstFrame firstFrame([&] {
    const double fromStart = beforeMain + duration<double>(steady_clock::now() - mainEntered).count();
    const double fromMain = duration<double>(steady_clock::now() - mainEntered).count();
    std::printf("first painted frame: %.3f s after the process started (%.3f s after main)\n", fromStart, fromMain);
    std::fflush(stdout);

    if (mode == "idle") {
      const double cpuBefore = CpuSeconds();
      const steady_clock::time_point idleFrom = steady_clock::now();
      QTimer::singleShot(idleSeconds * 1000, [&, cpuBefore, idleFrom] {
        const double wall = duration<double>(steady_clock::now() - idleFrom).count();
        const double cpu = CpuSeconds() - cpuBefore;
        std::printf("idle, no device: %.3f s of CPU in %.1f s (%.2f %%)\n", cpu, wall, 100.0 * cpu / wall);
        std::printf("peak resident memory: %.1f MiB\n", static_cast<double>(PeakResidentKiB()) / 1024.0);
        dialog->done(0);
        application.quit();
      });
      return;
    }

    // Link, choose a 128-page file, upgrade the master (entry 1, the start).
    const QString firmware = WriteFirmware(128 * 1024);
    auto* poll = new QTimer(&application);
    const steady_clock::time_point started = steady_clock::now();
    int step = 0;
    QObject::connect(poll, &QTimer::timeout, [&, poll, firmware, started, step]() mutable {
      if (step == 0 && dialog->Model().LinkUp()) {
        QTimer::singleShot(0, [firmware] {
          auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
          if (chooser == nullptr) return;
          chooser->selectFile(firmware);
          static_cast<QDialog*>(chooser)->accept();
        });
        qobject_cast<QPushButton*>(dialog->Control(varlo::DialogControl::LoadFirmware))->click();
        QFile::remove(firmware);
        qobject_cast<QPushButton*>(dialog->Control(varlo::DialogControl::Upgrade))->click();
        step = 1;
      } else if (step == 1 && log->toPlainText().contains(doneText)) {
        const double seconds = duration<double>(steady_clock::now() - started).count();
        std::printf("128-page master upgrade: %.1f s, bar %d of %d\n", seconds, progress->value(),
                    progress->maximum());
        std::printf("peak resident memory: %.1f MiB\n", static_cast<double>(PeakResidentKiB()) / 1024.0);
        poll->stop();
        dialog->done(0);
        application.quit();
      } else if (duration<double>(steady_clock::now() - started).count() > 300) {
        std::printf("no upgrade end within 300 s\n");
        std::exit(1);
      }
    });
    poll->start(50);
  });
  dialog->installEventFilter(&firstFrame);
  dialog->show();
  return application.exec();
}
