// Reading Config.xml into LanguageTexts, and the built-in English block the
// program falls back to when the file yields no block.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "config/language_texts.h"

namespace varlo {

// Relative to the working directory, like every file the program opens.
inline constexpr const char* kConfigPath = ".//Config//Config.xml";

// The folder the installed program's data lives in (holds Config/).
inline constexpr const char* kInstalledDataDir = VARLO_DATA_DIR;

// Config.xml inside the installed data folder: where a program started
// outside the source or install tree finds its texts.
std::string InstalledConfigPath();

// The shipped file holds a few kilobytes; a file far larger than any set of
// language texts is refused unread.
inline constexpr std::size_t kMaxConfigFileSize = std::size_t{4} << 20;
static_assert(kMaxConfigFileSize == 4 * 1024 * 1024, "the refusal's text names 4 MiB");

struct ConfigReadResult {
  bool hasBlocks = false;
  // Why the file yielded no block ("" when it did), for the log's first line.
  std::string failureReason;
};

// Reads the file at `path` into `texts`. On a missing, unreadable or malformed
// file `texts` stays as it was. The help address is taken even when the file
// holds no "language" element. Blocks with fewer than 22 child elements leave
// the positions they lack empty; texts that are not valid UTF-8 become empty.
ConfigReadResult LoadConfig(LanguageTexts& texts, const std::string& path = kConfigPath);

// One English block with the same texts as the English block of the shipped
// Config.xml.
LanguageTexts BuiltInEnglishTexts();

struct WindowTexts {
  LanguageTexts texts;
  // "" when the file yielded blocks; otherwise the reason, and `texts` holds
  // the built-in English block (with the file's help address, if any).
  std::string failureReason;
};

// What the window and the command-line tool start from: the file's blocks,
// or the built-in English block and the reason the file gave none.
WindowTexts LoadWindowTexts(const std::string& path = kConfigPath);

// The red first log line for a file that yielded no block.
std::string ConfigFailureLine(std::string_view reason);

}  // namespace varlo
