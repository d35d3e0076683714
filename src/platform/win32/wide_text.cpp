#include "platform/win32/wide_text.h"

#include "platform/utf.h"

namespace varlo {

// wchar_t is UTF-16 on Windows, so the portable converters do the work.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::string FromWide(std::wstring_view text) {
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

std::wstring ToWide(std::string_view text) {
  const auto wide = Utf8ToUtf16(text);
  if (!wide) return {};
  return std::wstring(reinterpret_cast<const wchar_t*>(wide->data()), wide->size());
}

}  // namespace varlo
