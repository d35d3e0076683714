// The fonts of the window: the template's dialog font, the one font of the
// buttons and lists, and the character format of the log's lines.
#pragma once

#include <QFont>
#include <QTextCharFormat>

#include "ui/qt/dialog_template.h"

namespace varlo::qt {

// The buttons' and lists' font is kControlFontCellHeight pixels from ascent
// to descent, as the platform's font call takes a positive height.

// The log's 12.5 points.
inline constexpr double kLogFontPoints = kLogTextHeightTwips / 20.0;

// The template's 9-point dialog font. Its face is the platform's alias for
// the system's dialog face; here Liberation Sans stands in for it, a face of
// the same widths as the sans-serif the alias resolves to, so captions and
// base units come out as on Windows.
QFont TemplateFont();

// The base units of `font`, measured as the platform does.
DialogBaseUnits BaseUnitsOf(const QFont& font);

// Arial (Liberation Sans, its metric twin, where Arial is not installed) at
// the whole pixel em size whose cell is kControlFontCellHeight high, normal
// weight, upright.
QFont ControlFont();

// What every log insertion carries besides its colour: Arial at 12.5 points,
// neither bold nor underlined.
QTextCharFormat LogCharFormat();

}  // namespace varlo::qt
