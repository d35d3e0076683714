// A program of the build run as its own process, as a user would start it:
// its standard output comes to the test through a pipe, its standard error
// goes to the test's own.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace varlo::test {

// A program that sits beside the test programs' folder in the build tree,
// `fromTests` relative to the folder of the running test.
std::filesystem::path ProgramBesideTests(const char* fromTests);

class ChildProcess {
public:
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args);
  // A process still running is ended.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return m_process != nullptr; }

  // The next line of its output without the line end; empty at the end.
  std::string ReadLine();
  // Its output up to the end.
  std::string ReadAll();
  // The exit code, or -1 when the process does not end within `wait`.
  long Wait(DWORD waitMs = kEndWaitMs);

  static constexpr DWORD kEndWaitMs = 120'000;

private:
  HANDLE m_process = nullptr;
  HANDLE m_stdout = nullptr;
};

// Sets an environment variable for the processes started while it lives.
class ScopedEnvironment {
public:
  ScopedEnvironment(const wchar_t* name, const std::string& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
  std::wstring m_name;
  std::wstring m_old;
  bool m_hadOld = false;
};

}  // namespace varlo::test
