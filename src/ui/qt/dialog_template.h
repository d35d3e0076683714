// Dialog template 102 (the control table of app/dialog_controls.h) and the
// mapping of its dialog units to pixels. Nothing here needs a toolkit, so the
// layout is checked against the template without a window.
#pragma once

#include <optional>

#include "app/dialog_controls.h"

namespace varlo::qt {

using varlo::ControlKind;
using varlo::DialogRect;
using TemplateControl = DialogControlSpec;

struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The client area of the dialog, in dialog units.
inline constexpr int kTemplateWidth = kDialogWidth;
inline constexpr int kTemplateHeight = kDialogHeight;

// The template's point size; the face it names has a stand-in on Linux
// (dialog_fonts.h).
inline constexpr int kTemplateFontPoints = kDialogFontPoints;

// The controls in template (and tab) order.
inline constexpr const auto& kTemplate102 = kDialogControls;

std::optional<TemplateControl> FindTemplateControl(int id);

// Pixels per 4 horizontal and per 8 vertical dialog units.
struct DialogBaseUnits {
  int x = 0;
  int y = 0;
};

// The dialog font's base units the way the platform measures them: the
// average width of the 52 letters A-Z a-z rounded to whole pixels (from the
// width of the whole run `alphabetWidth`), and the character cell height.
DialogBaseUnits BaseUnitsFromMetrics(int alphabetWidth, int cellHeight);

// a × b / c rounded half away from zero, as the platform's MulDiv does.
int MulDivRound(int a, int b, int c);

// Position and size are mapped apart, each rounded on its own, so two
// controls of equal template size always get equal pixel sizes.
PixelRect MapDialogRect(const DialogRect& rect, const DialogBaseUnits& units);

// The client area of the whole dialog.
PixelRect DialogClientRect(const DialogBaseUnits& units);

}  // namespace varlo::qt
