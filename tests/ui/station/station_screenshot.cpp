// Makes docs/station.png: the station window over eight emulated devices on
// the real clock, caught mid-run (some done, one failed, some writing), as
// the screen shows it. Run by scripts/station-screenshot.sh under Xvfb.
// With `--profile FILE` after the output, the window runs from that locked
// profile instead (docs/station-profile.png): its devices start on plug.
#include <QApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <string>

#include "app/config_lookup.h"
#include "support/emulator_hub.h"
#include "ui/station/station_window.h"

using namespace varlo;

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const QString output = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/station.png");

  // Eight devices on the real clock; slower page writes on some, so the
  // picture holds several phases at once.
  std::vector<EmulatorOptions> options = test::EmulatorHub::Plain(8);
  for (std::size_t i = 0; i < options.size(); ++i) {
    options[i].identity = "SN-2407-" + std::to_string(1001 + i);
    options[i].timing.pageWriteTime = Millis{static_cast<int>(5 + 60 * (i % 4))};
  }
  options[5].faults.silentUnits.insert(kMasterAddress);
  std::vector<std::unique_ptr<DeviceEmulator>> emulators;
  std::vector<CompositeBackend::Part> parts;
  for (std::size_t i = 0; i < options.size(); ++i) {
    emulators.push_back(std::make_unique<DeviceEmulator>(RealClock(), options[i]));
    const std::string path = "emulator:" + std::to_string(i + 1);
    // Named like the ports of a seven-port hub and the one after it.
    const std::string location = "usb:1-1." + std::to_string(i / 7 + 1) + "." + std::to_string(i % 7 + 1);
    parts.push_back({std::make_unique<EmulatedHidBackend>(*emulators.back(), path, location),
                     [path](const std::string& p) { return p == path; }});
  }
  CompositeBackend backend(std::move(parts));

  StartupTexts texts = LoadStartupTexts();
  StationWindowSetup setup{backend, RealClock(), std::move(texts.loaded.texts), 0, {}};
  const bool profile = argc > 3 && std::string(argv[2]) == "--profile";
  if (profile) setup.profile = argv[3];
  qt::StationWindow window(std::move(setup));
  window.move(0, 0);
  window.show();

  QTemporaryDir dir;
  const FirmwareImage image = test::PatternImage(30);
  const QString firmware = dir.filePath(QStringLiteral("firmware-2.4.1.bin"));
  std::FILE* file = std::fopen(firmware.toLocal8Bit().constData(), "wb");
  std::fwrite(image.bytes.data(), 1, image.size, file);
  std::fclose(file);
  if (!profile) window.LoadFirmwareFile(firmware);

  constexpr int kStartAfterMs = 4000;   // every device linked
  constexpr int kShootAfterMs = 17000;  // mid-run for the slow ones
  if (!profile) QTimer::singleShot(kStartAfterMs, &window, [&window] { window.OnStart(); });
  QTimer::singleShot(kShootAfterMs, &window, [&] {
    window.OnRedrawTimer();
    QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, 0, 0, window.frameGeometry().width(),
                                                                window.frameGeometry().height());
    if (shot.isNull()) shot = window.grab();
    shot.save(output);
    std::quick_exit(0);  // the runs still going are not waited for
  });
  return application.exec();
}
