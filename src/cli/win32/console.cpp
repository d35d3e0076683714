#include <windows.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

#include "cli/console.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace varlo::cli {

namespace {

// The bytes of `text` up to the last whole UTF-8 character: a character
// split across two writes waits for the rest of its bytes.
std::size_t WholeCharacters(const std::string& text) {
  const std::size_t size = text.size();
  for (std::size_t back = 1; back <= 4 && back <= size; ++back) {
    const auto byte = static_cast<unsigned char>(text[size - back]);
    if ((byte & 0xC0) == 0x80) continue;
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? size - back : size;
  }
  return size;
}

// A console shows UTF-16 whatever its code page; bytes written to it would
// be read in the code page, so the tool's UTF-8 goes through WriteConsoleW.
// The log and the trace write from several threads: one lock serves both.
class ConsoleBuffer final : public std::streambuf {
public:
  explicit ConsoleBuffer(HANDLE console) : m_console(console) {}

protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    std::lock_guard guard(m_mutex);
    m_pending.append(text, static_cast<std::size_t>(count));
    if (m_pending.find('\n') != std::string::npos || m_pending.size() >= kFlushSize) WritePending();
    return count;
  }

  int sync() override {
    std::lock_guard guard(m_mutex);
    WritePending();
    return 0;
  }

private:
  static constexpr std::size_t kFlushSize = 4096;

  void WritePending() {
    const std::size_t whole = WholeCharacters(m_pending);
    if (whole == 0) return;
    // Invalid bytes become U+FFFD rather than dropping the line.
    const int wideLength = ::MultiByteToWideChar(CP_UTF8, 0, m_pending.data(), static_cast<int>(whole), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, m_pending.data(), static_cast<int>(whole), wide.data(), wideLength);
    m_pending.erase(0, whole);
    const wchar_t* next = wide.data();
    DWORD left = static_cast<DWORD>(wide.size());
    while (left > 0) {
      DWORD written = 0;
      if (!::WriteConsoleW(m_console, next, left, &written, nullptr) || written == 0) return;
      next += written;
      left -= written;
    }
  }

  HANDLE m_console;
  std::mutex m_mutex;
  std::string m_pending;
};

struct ConsoleStream {
  bool terminal = false;
  HANDLE handle = nullptr;
  DWORD restoreMode = 0;
  bool restore = false;
};

// Set once by PrepareConsole before any thread starts, read only after.
ConsoleStream g_out;
ConsoleStream g_err;

void Prepare(DWORD which, std::ostream& stream, ConsoleStream& state) {
  const HANDLE handle = ::GetStdHandle(which);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) return;
  // Never freed: the stream uses it until the process ends.
  stream.rdbuf(new ConsoleBuffer(handle));
  // Without escape sequences (consoles before Windows 10) the tool writes
  // plain lines: no colour, a progress line per tenth.
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) {
    state.terminal = true;
  } else if (::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    state.terminal = true;
    state.handle = handle;
    state.restoreMode = mode;
    state.restore = true;
  }
}

}  // namespace

// The console belongs to the shell that started the tool: it gets back
// the mode it had.
void RestoreConsole() {
  for (const ConsoleStream* state : {&g_out, &g_err})
    if (state->restore) ::SetConsoleMode(state->handle, state->restoreMode);
}

void PrepareConsole() {
  static std::once_flag once;
  std::call_once(once, [] {
    Prepare(STD_OUTPUT_HANDLE, std::cout, g_out);
    Prepare(STD_ERROR_HANDLE, std::cerr, g_err);
    std::atexit([] { RestoreConsole(); });
  });
}

bool IsTerminal(const std::ostream& stream) {
  if (&stream == &std::cout) return g_out.terminal;
  if (&stream == &std::cerr) return g_err.terminal;
  return false;
}

bool ColourWanted(const std::ostream& out) { return IsTerminal(out) && std::getenv("NO_COLOR") == nullptr; }

std::string AccessDeniedAdvice() {
  return ". Windows refuses this user access to it: close any other program that has the device open and "
         "plug it in again; a virtual device opens only for the user whose emulator serves it";
}

}  // namespace varlo::cli
