/*
 * Turns a log code into a finished log line and looks up target names in the same language tables.
 * LogTextFor finds the code in kLogCodeTexts, which supplies the text position and the colour,
 * then takes the text from the chosen block. The device identity line is built apart from the
 * table, from a fixed label and the device's own text.
 */
#include "config/log_texts.h"

#include "platform/display_text.h"
#include "platform/utf.h"

namespace varlo {

namespace {

struct LogCodeText {
  unsigned code;
  unsigned position;
  LogColor color;
};

constexpr LogCodeText kLogCodeTexts[] = {
    {LOG_FILE_OPEN_FAILED, 9, LogColor::Red},
    {LOG_FILE_TOO_LARGE, 10, LogColor::Red},
    {LOG_FILE_READ_FAILED, 11, LogColor::Red},
    {LOG_FILE_LOADED, 12, LogColor::Black},
    {LOG_DEVICE_CONNECTED, 13, LogColor::Black},
    {LOG_DEVICE_REMOVED, 14, LogColor::Black},
    {LOG_NOT_CONNECTED, 15, LogColor::Red},
    {LOG_NO_FIRMWARE, 16, LogColor::Red},
    {LOG_UPGRADE_FAILED, 17, LogColor::Red},
    {LOG_UPGRADE_DONE, 18, LogColor::Black},
};

// The device identity line has no text position of its own.
constexpr std::string_view kDeviceIdLabel = "设备ID：";

const LogCodeText* Find(unsigned code) {
  for (const LogCodeText& entry : kLogCodeTexts) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

}  // namespace

unsigned LogTextPosition(unsigned code) {
  const LogCodeText* entry = Find(code);
  return entry == nullptr ? 0 : entry->position;
}

LogText LogTextFor(const LanguageTexts& texts, std::size_t block, unsigned code,
                   const LogContext& context) {
  LogText line;
  if (code == LOG_DEVICE_ID) {
    // The device chooses these bytes: they must not break or reorder the line.
    line.text = std::string(kDeviceIdLabel) + DisplayText(context.deviceIdText);
    return line;
  }
  const LogCodeText* entry = Find(code);
  if (entry == nullptr) return line;
  if (block >= texts.blockCount) block = 0;
  line.text = Utf16ToUtf8(texts.Text(entry->position, block));
  line.color = entry->color;
  if (code == LOG_FILE_LOADED) {
    line.text += ' ';
    line.text += FileNameOfPath(context.firmwarePath);
  }
  line.repaintsWindow = code == LOG_DEVICE_CONNECTED || code == LOG_DEVICE_REMOVED;
  return line;
}

std::string_view FileNameOfPath(std::string_view path) {
  // A backslash takes precedence even when a slash follows it: "C:\fw\a/b.bin" gives "a/b.bin". A
  // path that ends in its separator gives an empty name.
  std::size_t cut = path.rfind('\\');
  if (cut == std::string_view::npos) cut = path.rfind('/');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string TargetName(const LanguageTexts& texts, int target) {
  // The sign is tested before the cast, which would turn a negative target into a large number.
  // Target 3 gives 19 + 3 = 22, the last name; target 4 gives 23 and is turned away.
  if (target < 0 || kTextFirstTargetName + static_cast<unsigned>(target) > kTextLastTargetName) return {};
  return Utf16ToUtf8(texts.Text(kTextFirstTargetName + static_cast<unsigned>(target), 0));
}

}  // namespace varlo
