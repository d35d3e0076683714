/*
 * Starts a helper program with its standard output on an anonymous pipe, reads that output by line
 * or to its end, and collects the exit code; a second class sets an environment variable for a
 * scope. The constructor drops its own copy of the writing end, so the reads end once the child is
 * gone. `Wait` and `Kill` close the process handle and null it, and that null is how the other
 * methods know that no child is left to wait for or end.
 */
#include "support/child_process.h"

#include <windows.h>

#include "platform/win32/wide_text.h"

namespace varlo::test {

namespace {

// The command line the program's argument parsing splits back into `args`.
// None of ours holds a quote or ends in a backslash.
std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

}  // namespace

struct ChildProcess::Process {
  HANDLE process = nullptr;
  HANDLE output = nullptr;
};

std::filesystem::path ProgramBesideTests(const char* fromTests) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  // Resolved from the running test program's own path, so the current directory doesn't matter.
  return std::filesystem::path(self).parent_path() / fromTests;
}

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args)
    : m_process(std::make_unique<Process>()) {
  // TRUE makes both pipe ends inheritable. The reading end has that taken away again below, so
  // that the child receives the writing end alone.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE write = nullptr;
  if (!::CreatePipe(&m_process->output, &write, &inherit, 0)) return;
  ::SetHandleInformation(m_process->output, HANDLE_FLAG_INHERIT, 0);
  // No separate application name is passed, so Windows takes the program from this first token;
  // the quotes keep a path with spaces whole.
  std::wstring command = Quoted(program.wstring());
  for (const auto& arg : args) command += L" " + Quoted(ToWide(arg));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION info{};
  // On failure `process` stays null and `started` reports false.
  if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    m_process->process = info.hProcess;
    ::CloseHandle(info.hThread);
  }
  // Only the child holds the writing end now: its end is the output's end.
  ::CloseHandle(write);
}

ChildProcess::~ChildProcess() {
  Kill();
  if (m_process->output) ::CloseHandle(m_process->output);
}

bool ChildProcess::started() const { return m_process->process != nullptr; }

// Reads single bytes so that nothing behind the newline is taken from the next read. "ready\r\n"
// gives "ready"; an empty line and the end of the output both give an empty string.
std::string ChildProcess::ReadLine() {
  std::string line;
  char c;
  DWORD read = 0;
  while (::ReadFile(m_process->output, &c, 1, &read, nullptr) && read == 1 && c != '\n')
    if (c != '\r') line.push_back(c);
  return line;
}

std::string ChildProcess::ReadAll() {
  std::string text;
  char buffer[4096];
  DWORD read = 0;
  while (::ReadFile(m_process->output, buffer, sizeof buffer, &read, nullptr) && read > 0) text.append(buffer, read);
  return text;
}

// Gives -1 without a process, on a timeout or when the exit code can't be read. After a timeout
// the handle is kept, so the caller can wait again or call `Kill`.
long ChildProcess::Wait(std::int64_t waitMs) {
  DWORD code = 0;
  if (!m_process->process || ::WaitForSingleObject(m_process->process, static_cast<DWORD>(waitMs)) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(m_process->process, &code))
    return -1;
  ::CloseHandle(m_process->process);
  m_process->process = nullptr;
  return static_cast<long>(code);
}

void ChildProcess::Kill() {
  if (!m_process->process) return;
  ::TerminateProcess(m_process->process, 1);
  ::WaitForSingleObject(m_process->process, static_cast<DWORD>(kEndWaitMs));
  ::CloseHandle(m_process->process);
  m_process->process = nullptr;
}

ScopedEnvironment::ScopedEnvironment(const char* name, const std::string& value) : m_name(name) {
  const std::wstring wideName = ToWide(m_name);
  // One more than the 32767 characters a variable can hold at most. The call returns the length
  // without the terminator, and `resize` cuts the rest off.
  std::wstring old(32768, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(wideName.c_str(), old.data(), static_cast<DWORD>(old.size()));
  if (length > 0 && length < old.size()) {
    old.resize(length);
    m_old = FromWide(old);
    m_hadOld = true;
  }
  ::SetEnvironmentVariableW(wideName.c_str(), ToWide(value).c_str());
}

ScopedEnvironment::~ScopedEnvironment() {
  const std::wstring old = ToWide(m_old);
  ::SetEnvironmentVariableW(ToWide(m_name).c_str(), m_hadOld ? old.c_str() : nullptr);
}

}  // namespace varlo::test
