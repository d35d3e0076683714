#include "cli/json_line.h"

#include <cstdio>

#include "platform/json_escape.h"

namespace varlo::cli {

std::string JsonEscape(std::string_view text) { return varlo::JsonEscape(text); }

void JsonLine::Key(std::string_view key) {
  if (m_text.size() > 1) m_text += ",";
  m_text += "\"";
  m_text += JsonEscape(key);
  m_text += "\":";
}

JsonLine& JsonLine::Add(std::string_view key, std::string_view value) {
  Key(key);
  m_text += "\"" + JsonEscape(value) + "\"";
  return *this;
}

JsonLine& JsonLine::Add(std::string_view key, long long value) {
  Key(key);
  m_text += std::to_string(value);
  return *this;
}

JsonLine& JsonLine::Add(std::string_view key, bool value) {
  Key(key);
  m_text += value ? "true" : "false";
  return *this;
}

JsonLine& JsonLine::Add(std::string_view key, const std::vector<std::string>& values) {
  Key(key);
  m_text += "[";
  for (std::size_t i = 0; i < values.size(); ++i) m_text += (i ? ",\"" : "\"") + JsonEscape(values[i]) + "\"";
  m_text += "]";
  return *this;
}

std::string TerminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace varlo::cli
