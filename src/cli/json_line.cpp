/*
 * Builds a JSON object as text by appending fields, and makes outside text fit for a terminal.
 * Each Add writes its key through Key and then its value; the closing brace is added only to the
 * copy that Str returns, so fields can still follow.
 */
#include "cli/json_line.h"

#include <cstdio>

#include "platform/display_text.h"
#include "platform/json_escape.h"
#include "platform/utf.h"

namespace varlo::cli {

// The qualified name matters: a plain JsonEscape would find this function and recurse.
std::string JsonEscape(std::string_view text) { return varlo::JsonEscape(text); }

void JsonLine::Key(std::string_view key) {
  // The text starts as "{", so a size of 1 means no field yet and no comma.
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

// A string literal would convert to bool before string_view; the const char* overload prevents
// that.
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
  const std::string valid = ValidUtf8(text);
  std::string out;
  out.reserve(valid.size());
  std::size_t i = 0;
  while (i < valid.size()) {
    // DecodeUtf8At moves i past the character, so start to i spans its bytes.
    const std::size_t start = i;
    char32_t cp = 0;
    DecodeUtf8At(valid, i, cp);  // valid by now
    if (cp < 0x20 || cp == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(cp));
      out += buf;
    } else if (IsUnsafeToShow(cp)) {
      AppendUtf8(out, kReplacementCharacter);
    } else {
      out.append(valid, start, i - start);
    }
  }
  return out;
}

}  // namespace varlo::cli
