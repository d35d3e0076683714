#include "platform/display_text.h"

#include "platform/utf.h"

namespace varlo {

namespace {

template <typename Keep>
std::string Rewrite(std::string_view bytes, Keep keep) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    if (!DecodeUtf8At(bytes, i, cp)) {
      ++i;  // one replacement per byte that starts no valid sequence
      cp = kReplacementCharacter;
    } else if (!keep(cp)) {
      cp = kReplacementCharacter;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

}  // namespace

std::string ValidUtf8(std::string_view bytes) {
  if (IsValidUtf8(bytes)) return std::string(bytes);
  return Rewrite(bytes, [](char32_t) { return true; });
}

bool IsUnsafeToShow(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;   // C0, DEL, C1
  if (cp == 0x2028 || cp == 0x2029) return true;               // line, paragraph separator
  if (cp == 0x061C || cp == 0x200E || cp == 0x200F) return true;  // bidirectional marks
  if (cp >= 0x202A && cp <= 0x202E) return true;               // embeddings and overrides
  return cp >= 0x2066 && cp <= 0x2069;                         // isolates
}

std::string DisplayText(std::string_view text) {
  return Rewrite(text, [](char32_t cp) { return !IsUnsafeToShow(cp); });
}

}  // namespace varlo
