#include "ui/qt/trace_category.h"

#include <QString>

#include "platform/trace.h"

namespace varlo::qt {

Q_LOGGING_CATEGORY(lcTrace, "varlo.trace", QtInfoMsg)

void InstallTraceSink() {
  if (!lcTrace().isDebugEnabled()) {
    SetTraceSink({});
    return;
  }
  // The message handler serialises writers, so workers may trace at once.
  SetTraceSink([](std::string_view line) {
    qCDebug(lcTrace).noquote() << QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
  });
}

}  // namespace varlo::qt
