#include "ui/qt/dialog_template.h"

#include <cstdint>

namespace varlo::qt {

std::optional<TemplateControl> FindTemplateControl(int id) { return FindDialogControl(id); }

DialogBaseUnits BaseUnitsFromMetrics(int alphabetWidth, int cellHeight) {
  // Half of the 26-letter width is the 52-letter average; the +1 rounds it.
  return {(alphabetWidth / 26 + 1) / 2, cellHeight};
}

int MulDivRound(int a, int b, int c) {
  if (c == 0) return -1;  // the platform's answer to a division by zero
  const std::int64_t product = static_cast<std::int64_t>(a) * b;
  const std::int64_t half = (c < 0 ? -c : c) / 2;
  const bool negative = (product < 0) != (c < 0);
  const std::int64_t magnitude = ((product < 0 ? -product : product) + half) / (c < 0 ? -c : c);
  return static_cast<int>(negative ? -magnitude : magnitude);
}

PixelRect MapDialogRect(const DialogRect& rect, const DialogBaseUnits& units) {
  return {MulDivRound(rect.x, units.x, 4), MulDivRound(rect.y, units.y, 8), MulDivRound(rect.cx, units.x, 4),
          MulDivRound(rect.cy, units.y, 8)};
}

PixelRect DialogClientRect(const DialogBaseUnits& units) {
  return MapDialogRect({0, 0, kTemplateWidth, kTemplateHeight}, units);
}

}  // namespace varlo::qt
