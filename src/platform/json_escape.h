// The one JSON string escaper: the emulator's record and the command-line
// tool's json lines both carry texts from the device (untrusted).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/display_text.h"

namespace varlo {

// Escapes a text for the inside of a JSON string: quotes, backslashes and
// every control character (and DEL); bytes that are not UTF-8 become U+FFFD,
// so the result is always valid JSON text.
inline std::string JsonEscape(std::string_view raw) {
  const std::string text = ValidUtf8(raw);
  std::string out;
  out.reserve(text.size() + 2);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

// `text` escaped and in quotes.
inline std::string JsonQuoted(std::string_view text) { return "\"" + JsonEscape(text) + "\""; }

}  // namespace varlo
