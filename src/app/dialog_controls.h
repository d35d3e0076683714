// The main dialog's window and controls, written once: ids, classes,
// positions, styles, captions, fonts and tab order. The Qt window builds its
// widgets from this table, the Win32 window's resource script holds the same
// template (a test reads it back and compares it with this table), and both
// front-ends give the control font to the controls this table names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "config/languages.h"

namespace varlo {

// Dialog units of the template font.
struct DialogRect {
  int x = 0;
  int y = 0;
  int cx = 0;
  int cy = 0;
};

enum class ControlKind { PushButton, ProgressBar, LogView, PictureArea, DropDownList };

// Window-style bits as the Win32 dialog manager reads them from a template;
// the Win32 front-end checks them against the system's own names.
namespace control_style {
inline constexpr std::uint32_t kChild = 0x40000000;
inline constexpr std::uint32_t kVisible = 0x10000000;
inline constexpr std::uint32_t kBorder = 0x00800000;
inline constexpr std::uint32_t kVerticalScroll = 0x00200000;
inline constexpr std::uint32_t kTabStop = 0x00010000;
inline constexpr std::uint32_t kPushButton = 0x0000;
inline constexpr std::uint32_t kEditMultiLine = 0x0004;
inline constexpr std::uint32_t kEditAutoVerticalScroll = 0x0040;
inline constexpr std::uint32_t kEditReadOnly = 0x0800;
inline constexpr std::uint32_t kStaticOwnerDrawn = 0x000D;
inline constexpr std::uint32_t kComboDropDownList = 0x0003;

inline constexpr std::uint32_t kShown = kChild | kVisible;
inline constexpr std::uint32_t kButton = kShown | kTabStop | kPushButton;
inline constexpr std::uint32_t kDropList = kShown | kTabStop | kVerticalScroll | kComboDropDownList;
}  // namespace control_style

// The dialog's controls, by what each is for. The numbers are template 102's
// control ids: the Win32 resource script names the same numbers, and its
// front-end checks them against these at compile time.
enum class DialogControl : int {
  LoadFirmware = 1000,
  Upgrade = 1001,
  ReplyProbe = 1002,
  StatusRestart = 1003,
  CommandMode = 1005,  // captioned "帮助"
  Exit = 1006,
  Progress = 1007,
  Log = 1009,
  Logo = 1011,
  Language = 1013,
  LinkPicture = 1014,
  Target = 1015,
};

constexpr int ControlId(DialogControl control) { return static_cast<int>(control); }

// The language table names the buttons it labels by their control ids.
constexpr DialogControl ControlOf(LanguageButton button) { return static_cast<DialogControl>(button); }
static_assert(ControlOf(kButtonLoadFirmware) == DialogControl::LoadFirmware &&
              ControlOf(kButtonUpgrade) == DialogControl::Upgrade &&
              ControlOf(kButtonReplyProbe) == DialogControl::ReplyProbe &&
              ControlOf(kButtonStatusRestart) == DialogControl::StatusRestart &&
              ControlOf(kButtonCommandMode) == DialogControl::CommandMode && ControlOf(kButtonExit) == DialogControl::Exit);

struct DialogControlSpec {
  DialogControl id;
  ControlKind kind;
  std::string_view windowClass;  // the Win32 class the template names
  DialogRect rect;
  std::uint32_t style;
  std::string_view caption;  // UTF-8; replaced by a language text at start where it is a button's
  bool tabStop;
};

// The dialog itself: client size in dialog units, caption (replaced at
// start), and the template font.
inline constexpr int kDialogWidth = 426;
inline constexpr int kDialogHeight = 199;
inline constexpr std::string_view kDialogCaption = "Varlo_IAP";
inline constexpr int kDialogFontPoints = 9;
inline constexpr std::string_view kDialogFontFace = "MS Shell Dlg";

// In template order, which is also the tab order. A drop-down list's height
// includes its opened list; its closed field takes the height its font needs.
inline constexpr std::array<DialogControlSpec, 12> kDialogControls{{
    {DialogControl::LoadFirmware, ControlKind::PushButton, "Button", {175, 14, 50, 14}, control_style::kButton,
     "文件选择", true},
    {DialogControl::Upgrade, ControlKind::PushButton, "Button", {347, 15, 50, 14}, control_style::kButton, "升级", true},
    {DialogControl::CommandMode, ControlKind::PushButton, "Button", {268, 171, 50, 14}, control_style::kButton, "帮助",
     true},
    {DialogControl::Exit, ControlKind::PushButton, "Button", {345, 171, 50, 14}, control_style::kButton, "退出", true},
    {DialogControl::Progress, ControlKind::ProgressBar, "msctls_progress32", {115, 151, 281, 14},
     control_style::kShown | control_style::kBorder, "", false},
    {DialogControl::Log, ControlKind::LogView, "RichEdit20W", {115, 33, 281, 114},
     control_style::kShown | control_style::kTabStop | control_style::kBorder | control_style::kVerticalScroll |
         control_style::kEditMultiLine | control_style::kEditReadOnly | control_style::kEditAutoVerticalScroll,
     "", true},
    {DialogControl::Logo, ControlKind::PictureArea, "Static", {7, 7, 103, 184},
     control_style::kShown | control_style::kStaticOwnerDrawn, "", false},
    {DialogControl::Language, ControlKind::DropDownList, "ComboBox", {195, 171, 50, 30}, control_style::kDropList, "",
     true},
    {DialogControl::LinkPicture, ControlKind::PictureArea, "Static", {115, 169, 52, 14},
     control_style::kShown | control_style::kStaticOwnerDrawn, "", false},
    {DialogControl::ReplyProbe, ControlKind::PushButton, "Button", {233, 14, 50, 14}, control_style::kButton, "",
     true},
    {DialogControl::Target, ControlKind::DropDownList, "ComboBox", {117, 15, 50, 30}, control_style::kDropList, "",
     true},
    {DialogControl::StatusRestart, ControlKind::PushButton, "Button", {289, 15, 50, 14}, control_style::kButton, "",
     true},
}};

// The controls that take the 17-pixel Arial control font, in the order they
// get it; the log view, the progress bar and the picture areas keep their
// own.
inline constexpr std::array<DialogControl, 8> kControlFontOrder{
    DialogControl::LoadFirmware, DialogControl::Upgrade,     DialogControl::ReplyProbe, DialogControl::StatusRestart,
    DialogControl::Exit,         DialogControl::CommandMode, DialogControl::Language,   DialogControl::Target};
inline constexpr int kControlFontCellHeight = 17;
inline constexpr std::string_view kControlFontFace = "Arial";
// The log's lines: Arial at 250 twips (12.5 points), neither bold nor
// underlined.
inline constexpr int kLogTextHeightTwips = 250;
inline constexpr std::string_view kLogFontFace = "Arial";

// By the id a template names, which may be none of ours.
std::optional<DialogControlSpec> FindDialogControl(int id);

}  // namespace varlo
