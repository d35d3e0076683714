// What the window tests give the dialog in place of Config.xml and the
// wall clock, so that every label and log line says where it came from.
#pragma once

#include <ctime>
#include <string>

#include "config/language_texts.h"
#include "platform/utf.h"

namespace varlo::test {

// Two blocks whose every text names its block and position: "en-13" is
// position 13 of block 0, "zh-2" position 2 of block 1.
inline LanguageTexts NamedTextBlocks() {
  LanguageTexts texts;
  texts.Resize(2);
  texts.blockIds = {u"English", u"Chinese"};
  for (unsigned position = 1; position <= kTextPositionCount; ++position) {
    const std::string n = std::to_string(position);
    texts.texts[position - 1][0] = *Utf8ToUtf16("en-" + n);
    texts.texts[position - 1][1] = *Utf8ToUtf16("zh-" + n);
  }
  return texts;
}

// A fixed time of day for the log's stamps: [09:05:07].
inline std::tm NineFiveSeven() {
  std::tm time{};
  time.tm_hour = 9;
  time.tm_min = 5;
  time.tm_sec = 7;
  return time;
}

}  // namespace varlo::test
