// The log lines the program words itself, beside the numbered ones the
// configuration holds: their codes, the values each carries, and the words
// every front-end shows today. Shown without a time stamp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "upgrade/run_events.h"

namespace varlo {

enum RunLineCode : unsigned {
  LINE_COMMAND_MODE_ENTERED = 100,
  LINE_COMMAND_MODE_FAILED,
  LINE_COMMAND_MODE_FAILED_PANEL_BUTTON,  // the control panel's own button
  LINE_UNIT_IN_BOOT,                      // unit: restarted into its application
  LINE_UNIT_IN_APP,                       // unit: restarted into its boot loader
  LINE_UNIT_STATE_UNKNOWN,                // unit
  LINE_RESTART_NOT_SENT,
  LINE_UNIT_NOT_SENT,                     // unit
  LINE_UNIT_REPLY,                        // unit, value: the reply in hex
  LINE_UNIT_NO_REPLY,                     // unit
  LINE_PANEL_NOT_IN_BOOT,                 // unit
  LINE_UNIT_NOT_IN_BOOT,                  // unit
  LINE_TOO_LARGE_TO_VERIFY,
  LINE_TOO_LARGE_FOR_PANEL,
};

// Fixed words; they are not part of the configurable language texts. The
// unit's lines follow the target's name directly.
inline constexpr std::string_view kLineCommandModeEntered = "The control panel has entered command mode\r\n";
inline constexpr std::string_view kLineCommandModeFailedPanelButton = "控制面板无法进入指令模式\r\n";
inline constexpr std::string_view kLineCommandModeFailed = "The control panel cannot enter command mode\r\n";
inline constexpr std::string_view kLineStatusBoot = "The current status is BOOT, sending a restart request\r\n";
inline constexpr std::string_view kLineStatusApp = "The current status is APP, sending a restart request\r\n";
inline constexpr std::string_view kLineStatusQueryFailed = "Status query failed\r\n";
inline constexpr std::string_view kLineFailInSend = "fail in send\r\n";
inline constexpr std::string_view kLineNoDataReply = "No data reply\r\n";
inline constexpr std::string_view kLinePanelNotInBoot = "不在BOOT状态\r\n";
inline constexpr std::string_view kLineUnitNotInBoot = "Not in BOOT state\r\n";
// An image the unit's flash check cannot answer for would be written and
// then fail its check for ever, leaving the unit erased.
inline constexpr std::string_view kLineTooLargeToVerify =
    "The firmware file is too large to verify: at most 704 pages\r\n";
// The control panel's transfer counts pages in one byte.
inline constexpr std::string_view kLineTooLargeForPanel =
    "The firmware file is too large for the control panel: at most 255 pages\r\n";

bool IsRunLine(unsigned code);

struct RunLine {
  std::string text;  // UTF-8, with its own "\r\n"
  LogColor color = LogColor::Black;
};

// The words of one of the program's own lines; none for any other code.
std::optional<RunLine> RunLineText(const LogEntry& entry);

}  // namespace varlo
