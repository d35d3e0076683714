// One JSON object per line, built field by field; only what the tool prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varlo::cli {

// Escapes a text for a JSON string: quotes, backslashes and every control
// character; bytes that are not UTF-8 become U+FFFD, so every line parses
// (the device's identity text and file names are untrusted).
std::string JsonEscape(std::string_view text);

class JsonLine {
public:
  JsonLine& Add(std::string_view key, std::string_view value);
  JsonLine& Add(std::string_view key, const char* value) { return Add(key, std::string_view(value)); }
  JsonLine& Add(std::string_view key, long long value);
  JsonLine& Add(std::string_view key, bool value);
  JsonLine& Add(std::string_view key, const std::vector<std::string>& values);
  std::string Str() const { return m_text + "}"; }

private:
  void Key(std::string_view key);
  std::string m_text = "{";
};

// Control characters (and DEL) replaced by their visible escapes, so that a
// text from the device cannot move the cursor or recolour the terminal; the
// other codes unsafe to show (C1, bidirectional controls, separators) and
// bytes that are not UTF-8 become U+FFFD.
std::string TerminalSafe(std::string_view text);

}  // namespace varlo::cli
