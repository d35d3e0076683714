/*
 * Builds the window's fonts and measures the template font. MainDialog sizes itself from that
 * font's base units first; the control font and log format are applied once the widgets exist.
 */
#include "ui/qt/dialog_fonts.h"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QStringList>

#include <cmath>

namespace varlo::qt {

namespace {

const QStringList& ArialFamilies() {
  static const QStringList families{QStringLiteral("Arial"), QStringLiteral("Liberation Sans")};
  return families;
}

}  // namespace

QFont TemplateFont() {
  QFont font;
  font.setFamilies({QStringLiteral("Liberation Sans")});
  font.setPointSize(kTemplateFontPoints);
  font.setWeight(QFont::Normal);
  return font;
}

DialogBaseUnits BaseUnitsOf(const QFont& font) {
  const QFontMetrics metrics(font);
  const int alphabet =
      metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // A run 312 pixels wide gives (312 / 26 + 1) / 2 = 6 pixels as the average letter width.
  return BaseUnitsFromMetrics(alphabet, metrics.height());
}

QFont ControlFont() {
  QFont font;
  font.setFamilies(ArialFamilies());
  font.setStyleHint(QFont::SansSerif);
  font.setWeight(QFont::Normal);
  font.setItalic(false);
  font.setUnderline(false);
  font.setStrikeOut(false);
  // The cell is a fixed multiple of the em; measure it large so rounding of
  // the sample does not leak into the result.
  constexpr int kSampleEm = 1000;
  font.setPixelSize(kSampleEm);
  const QFontMetricsF sample(font);
  // An ascent of 905 and a descent of 212 give 1.117, so a 20-pixel cell would need lround(17.9) =
  // 18 pixels of em.
  const double cellPerEm = (sample.ascent() + sample.descent()) / kSampleEm;
  font.setPixelSize(static_cast<int>(std::lround(kControlFontCellHeight / cellPerEm)));
  return font;
}

QTextCharFormat LogCharFormat() {
  QTextCharFormat format;
  format.setFontFamilies(ArialFamilies());
  format.setFontPointSize(kLogFontPoints);
  format.setFontWeight(QFont::Normal);
  format.setFontItalic(false);
  format.setFontUnderline(false);
  // Only a starting colour: MainDialog::AppendLogText sets the foreground again for each
  // insertion.
  format.setForeground(Qt::black);
  return format;
}

}  // namespace varlo::qt
