#include "app/window_recording.h"

#include <cstdlib>

#include "platform/utf.h"

namespace varlo {

std::optional<std::string> RecordingFileFromEnvironment() {
  // The wide value names any file, whatever the code page.
  const wchar_t* value = ::_wgetenv(L"VARLO_IAP_RECORD");
  if (!value || !*value) return std::nullopt;
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(value)));
}

}  // namespace varlo
