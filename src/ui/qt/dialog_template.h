// Dialog template 102 as data, and the mapping of its dialog units to pixels.
// Nothing here needs a toolkit, so the layout is checked against the template
// without a window.
#pragma once

#include <array>
#include <optional>

namespace varlo::qt {

enum class ControlKind { PushButton, ProgressBar, LogView, PictureArea, DropDownList };

// Dialog units of the template font.
struct DialogRect {
  int x = 0;
  int y = 0;
  int cx = 0;
  int cy = 0;
};

struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

struct TemplateControl {
  int id;
  ControlKind kind;
  DialogRect rect;
  bool tabStop;
};

// The client area of the dialog, in dialog units.
inline constexpr int kTemplateWidth = 426;
inline constexpr int kTemplateHeight = 199;

// The template's point size; the face it names has a stand-in on Linux
// (dialog_fonts.h).
inline constexpr int kTemplateFontPoints = 9;

// In template order, which is also the tab order. A drop-down list's height
// includes its opened list; its closed field takes the height its font needs.
inline constexpr std::array<TemplateControl, 12> kTemplate102{{
    {1000, ControlKind::PushButton, {175, 14, 50, 14}, true},
    {1001, ControlKind::PushButton, {347, 15, 50, 14}, true},
    {1005, ControlKind::PushButton, {268, 171, 50, 14}, true},
    {1006, ControlKind::PushButton, {345, 171, 50, 14}, true},
    {1007, ControlKind::ProgressBar, {115, 151, 281, 14}, false},
    {1009, ControlKind::LogView, {115, 33, 281, 114}, true},
    {1011, ControlKind::PictureArea, {7, 7, 103, 184}, false},
    {1013, ControlKind::DropDownList, {195, 171, 50, 30}, true},
    {1014, ControlKind::PictureArea, {115, 169, 52, 14}, false},
    {1002, ControlKind::PushButton, {233, 14, 50, 14}, true},
    {1015, ControlKind::DropDownList, {117, 15, 50, 30}, true},
    {1003, ControlKind::PushButton, {289, 15, 50, 14}, true},
}};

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
