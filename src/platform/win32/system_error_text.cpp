#include "platform/system_error_text.h"

#include <windows.h>

#include <string_view>

#include "platform/win32/wide_text.h"

namespace varlo {

// Asked in UTF-16: the standard library's message for the system category
// comes in the ANSI code page, which on a Chinese system is not UTF-8, and
// a text that is not valid UTF-8 would show as nothing at all in the window.
std::string SystemErrorText(const std::error_code& error) {
  if (error.category() != std::system_category()) return error.message();
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(error.value()), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = length ? FromWide(std::wstring_view(text, length)) : "error " + std::to_string(error.value());
  if (text) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  for (const std::string_view stop : {std::string_view("."), std::string_view("\u3002")}) {
    if (message.ends_with(stop)) {
      message.resize(message.size() - stop.size());
      break;
    }
  }
  return message;
}

}  // namespace varlo
