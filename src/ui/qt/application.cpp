/*
 * Finds and decodes the picture paths, builds the dialog from them and the shared set-up, then
 * lets its modal loop decide how the process ends.
 */
#include "ui/qt/application.h"

#include <QFile>

#include <cstdio>
#include <cstdlib>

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

std::unique_ptr<MainDialog> MakeMainDialog(FrontEndSetup setup) {
  // `setup` dies on return, so the backend has to be kept alive elsewhere, by the process or
  // options.keepAlive.
  HidBackend& backend = *setup.source->backend;
  return std::make_unique<MainDialog>(DialogSetup{backend, RealClock(), std::move(setup.texts.texts),
                                                  std::move(setup.texts.failureReason), setup.options,
                                                  FilesFrom(setup.lookup)});
}

int RunMainDialog(MainDialog& dialog) {
  dialog.exec();
  if (dialog.Model().WorkerRunning()) {
    // quick_exit runs no destructors and may leave stdio buffers unwritten, so they are flushed
    // first.
    std::fflush(nullptr);
    std::quick_exit(EXIT_SUCCESS);
  }
  return EXIT_SUCCESS;
}

}  // namespace varlo::qt
