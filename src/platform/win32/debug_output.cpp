/*
 * Supplies a trace sink that widens each line, ends it with CR LF and passes it to the debugger
 * output.
 */
#include "platform/win32/debug_output.h"

#include <windows.h>

#include "platform/win32/wide_text.h"

namespace varlo {

TraceSink DebuggerOutputSink() {
  return [](std::string_view line) {
    std::wstring wide = ToWide(line);
    wide += L"\r\n";
    ::OutputDebugStringW(wide.c_str());
  };
}

}  // namespace varlo
