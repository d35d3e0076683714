// UTF-8 / UTF-16 conversions shared by the configuration texts, the device's
// identity text and the outputs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varlo {

// Decodes the code point that starts at byte `i` and moves `i` past it;
// false (and `i` unchanged) for a malformed sequence there.
bool DecodeUtf8At(std::string_view text, std::size_t& i, char32_t& cp);
void AppendUtf8(std::string& out, char32_t cp);

// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

// All or nothing: std::nullopt when `text` is not valid UTF-8.
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace varlo
