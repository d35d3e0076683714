// How a log line is stamped and where its text ends, the same in the window
// and the command-line tool, so that their logs read alike.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace varlo {

// The time of day a log line carries: "09:05:07".
inline std::string LogTimeText(const std::tm& time) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", time.tm_hour, time.tm_min, time.tm_sec);
  return text;
}

// What a shown log line starts with: "[09:05:07] ".
inline std::string LogLineStamp(const std::tm& time) { return "[" + LogTimeText(time) + "] "; }

// The text without the "\r\n" (or any run of CR and LF) the window's log
// lines end in; for a display that breaks lines itself.
constexpr std::string_view WithoutLineEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace varlo
