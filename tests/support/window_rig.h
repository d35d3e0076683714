// The real window over the in-process emulator on a virtual clock, with the
// shipped Config folder, and the helpers its tests share.
#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QProgressBar>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <memory>

#include "config/config_loader.h"
#include "emulator/device_emulator.h"
#include "emulator/emulated_hid_backend.h"
#include "platform/clock.h"
#include "ui/qt/main_dialog.h"

namespace varlo::test {

inline const QString kConfigDir = QStringLiteral(".//Config//");

inline qt::DialogFiles ShippedFiles() {
  return {kConfigDir + "logo.ico", kConfigDir + "Logo.png", kConfigDir + "ON.png", kConfigDir + "OFF.png"};
}

struct WindowRig {
  explicit WindowRig(const EmulatorOptions& emulatorOptions = {}, std::uint16_t uiLanguage = 0x0409)
      : emulator(clock, emulatorOptions), backend(emulator) {
    WindowTexts texts = LoadWindowTexts(kConfigPath);
    DialogModelOptions options;
    options.uiLanguage = uiLanguage;
    dialog = std::make_unique<qt::MainDialog>(qt::DialogSetup{backend, clock, std::move(texts.texts),
                                                              std::move(texts.failureReason), options,
                                                              ShippedFiles()});
  }

  ~WindowRig() {
    // Workers use the backend and the clock: they end before those go.
    dialog->Model().End();
    dialog->Model().WaitUntilWorkersEnd();
    dialog.reset();
  }

  // One tick of the 500 ms link timer, without waiting for it.
  void TickLinkTimer() { QMetaObject::invokeMethod(&dialog->LinkTimer(), "timeout"); }

  QTextEdit& Log() const { return *qobject_cast<QTextEdit*>(dialog->Control(DialogControl::Log)); }
  QString LogText() const { return Log().toPlainText(); }
  QProgressBar& Progress() const { return *qobject_cast<QProgressBar*>(dialog->Control(DialogControl::Progress)); }

  VirtualClock clock;
  DeviceEmulator emulator;
  EmulatedHidBackend backend;
  std::unique_ptr<qt::MainDialog> dialog;
};

// Answers the next file chooser with `path` (or cancels it when empty).
inline void AnswerFileChooser(const QString& path) {
  QTimer::singleShot(0, [path] {
    auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    QVERIFY(chooser != nullptr);
    if (path.isEmpty()) {
      chooser->reject();
      return;
    }
    chooser->selectFile(path);
    static_cast<QDialog*>(chooser)->accept();
  });
}

}  // namespace varlo::test
