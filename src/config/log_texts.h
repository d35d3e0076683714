// The texts the log shows for a log code, and the target names. Shared by
// the window and the command-line tool.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "config/language_texts.h"
#include "platform/log_code.h"

namespace varlo {

struct LogContext {
  std::string_view firmwarePath;   // the loaded file, for LOG_FILE_LOADED
  std::string_view deviceIdText;   // the device's identity, for LOG_DEVICE_ID
};

struct LogText {
  std::string text;        // UTF-8, without timestamp and line end
  LogColor color = LogColor::Black;
  bool repaintsWindow = false;   // the link-state picture follows the device
};

// The line text of `code` in `block` (a block that does not exist reads as
// block 0). Codes without a text give an empty black text.
LogText LogTextFor(const LanguageTexts& texts, std::size_t block, unsigned code,
                   const LogContext& context = {});

// The text position shown for `code`, or 0 for a code that shows none.
unsigned LogTextPosition(unsigned code);

// The last component of a path: after the last backslash, else after the last
// slash, else the whole path.
std::string_view FileNameOfPath(std::string_view path);

// Target k's name (UTF-8): position 19 + k of the FIRST block, whatever block
// is current. Empty for a target outside 0..3.
std::string TargetName(const LanguageTexts& texts, int target);

}  // namespace varlo
