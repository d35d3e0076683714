/*
 * Turns bytes, header values and command lines into single-line text and back. ToHex and FromHex,
 * EscapeValue and UnescapeValue, and JoinCommandLine and SplitCommandLine are pairs, so a change
 * to one side needs the matching change in the other. The functions keep no state.
 */
#include "protocol/recording/recording_format.h"

#include <cstdio>

namespace varlo::recording {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool NeedsQuotes(const std::string& word) {
  // Without quotes an empty word would leave only a blank, which SplitCommandLine skips.
  if (word.empty()) return true;
  for (char c : word)
    if (c == ' ' || c == '"' || c == '\\' || c == '\t') return true;
  return false;
}

}  // namespace

std::string ToHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

// Accepts both letter cases. Empty text gives an empty vector, not nullopt; an odd length or a
// foreign character gives nullopt.
std::optional<std::vector<std::uint8_t>> FromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

std::string EscapeValue(std::string_view value) {
  // Cutting comes before escaping, where one byte can grow to four characters: 1000 bytes give at
  // most 4000, which leaves room for the key within kMaxLineLength.
  if (value.size() > kMaxValueBytes) value = value.substr(0, kMaxValueBytes);
  std::string text;
  text.reserve(value.size());
  for (char c : value) {
    // Compared as unsigned, bytes from 0x80 up are copied as they are; as a signed char they would
    // be negative and pass for control characters.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      text += "\\\\";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '\r') {
      text += "\\r";
    } else if (c == '\t') {
      text += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
      text += escaped;
    } else {
      text.push_back(c);
    }
  }
  return text;
}

std::string UnescapeValue(std::string_view escaped) {
  std::string text;
  text.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    // A lone backslash at the very end has nothing to escape and is kept.
    if (c != '\\' || i + 1 >= escaped.size()) {
      text.push_back(c);
      continue;
    }
    const char next = escaped[++i];
    if (next == 'n') {
      text.push_back('\n');
    } else if (next == 'r') {
      text.push_back('\r');
    } else if (next == 't') {
      text.push_back('\t');
    } else if (next == 'x' && i + 2 < escaped.size() && HexDigit(escaped[i + 1]) >= 0 &&
               HexDigit(escaped[i + 2]) >= 0) {
      text.push_back(static_cast<char>(HexDigit(escaped[i + 1]) * 16 + HexDigit(escaped[i + 2])));
      i += 2;
    } else {
      // Covers the escaped backslash, and also unknown escapes, which lose their backslash: \q
      // becomes q, and \x without two hex digits becomes x.
      text.push_back(next);
    }
  }
  return text;
}

std::string DeviceIdText(std::uint16_t vendor, std::uint16_t product, std::uint16_t version) {
  char text[16];
  std::snprintf(text, sizeof text, "%04X:%04X:%04X", vendor, product, version);
  return text;
}

std::string JoinCommandLine(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    // `line` is empty only before the first word, since even an empty word adds two quotes.
    if (!line.empty()) line.push_back(' ');
    if (!NeedsQuotes(word)) {
      line += word;
      continue;
    }
    line.push_back('"');
    for (char c : word) {
      // The word a"b is written as "a\"b", and SplitCommandLine drops the backslash again.
      if (c == '"' || c == '\\') line.push_back('\\');
      line.push_back(c);
    }
    line.push_back('"');
  }
  return line;
}

// A backslash escapes only inside quotes; JoinCommandLine quotes each word that holds one. Blanks
// between words are skipped, so several count as one.
std::optional<std::vector<std::string>> SplitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string word;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < line.size()) {
          word.push_back(line[i++]);
          continue;
        }
        word.push_back(c);
      }
      // Reached with `closed` false when the line ends inside the quotes, also after a final
      // backslash.
      if (!closed) return std::nullopt;
    } else {
      while (i < line.size() && line[i] != ' ') word.push_back(line[i++]);
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace varlo::recording
