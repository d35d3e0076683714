#include "ui/qt/application.h"

#include <QFile>

#include <cstdio>
#include <cstdlib>

#include "app/upgrade_history.h"
#include "config/ui_language.h"
#include "platform/clock.h"

namespace varlo::qt {

namespace {

QString Located(const ConfigLookup& lookup, std::string_view name) {
  return QFile::decodeName(QByteArray::fromStdString(lookup.Locate(name)));
}

}  // namespace

DialogFiles FilesFrom(const ConfigLookup& lookup) {
  return {Located(lookup, kIconFileName), Located(lookup, kLogoPictureName), Located(lookup, kOnPictureName),
          Located(lookup, kOffPictureName)};
}

std::unique_ptr<MainDialog> MakeMainDialog(std::shared_ptr<DeviceSource> source, const ConfigLookup& lookup) {
  StartupTexts texts = LoadStartupTexts(lookup);
  DialogModelOptions options;
  options.uiLanguage = UserUiLanguage();
  options.keepAlive = source;
  options.historyPath = UserHistoryPath();
  return std::make_unique<MainDialog>(DialogSetup{*source->backend, RealClock(), std::move(texts.loaded.texts),
                                                  std::move(texts.loaded.failureReason), options,
                                                  FilesFrom(lookup)});
}

int RunMainDialog(MainDialog& dialog) {
  dialog.exec();
  if (dialog.Model().WorkerRunning()) {
    std::fflush(nullptr);
    std::quick_exit(EXIT_SUCCESS);
  }
  return EXIT_SUCCESS;
}

}  // namespace varlo::qt
