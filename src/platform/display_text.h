// Text that did not come from us (the device's identity, a file name) made
// safe to show and to serialise. Every front-end and every JSON writer goes
// through here, so a device cannot reorder, hide or forge what a user or a
// script reads.
#pragma once

#include <string>
#include <string_view>

namespace varlo {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Every byte sequence that is not UTF-8 becomes U+FFFD; all else is kept.
std::string ValidUtf8(std::string_view bytes);

// Code points that must not reach a display from outside: the C0 and C1
// controls and DEL (line breaks included), the line and paragraph
// separators, and the bidirectional marks, embeddings, overrides and
// isolates.
bool IsUnsafeToShow(char32_t cp);

// One line of plain text: ValidUtf8, and each code point unsafe to show
// replaced by U+FFFD, so that something visibly stands where it was.
std::string DisplayText(std::string_view text);

}  // namespace varlo
