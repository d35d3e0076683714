// A program of the build run as its own process, as a user would start it:
// its standard output comes to the test through a pipe, its standard error
// goes to the test's own. One source per system (posix/, win32/).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace varlo::test {

// A program that sits beside the test programs' folder in the build tree,
// `fromTests` relative to the folder of the running test.
std::filesystem::path ProgramBesideTests(const char* fromTests);

class ChildProcess {
public:
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args);
  // A process still running is killed.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const;

  // The next line of its output without the line end; empty at the end.
  std::string ReadLine();
  // Its output up to the end.
  std::string ReadAll();
  // The exit code, or -1 when the process does not end within `waitMs`. A
  // POSIX process ended by a signal gives 128 + the signal, as a shell says.
  long Wait(std::int64_t waitMs = kEndWaitMs);
  // Ends the process at once, if it still runs, and collects it.
  void Kill();
#ifndef _WIN32
  // Asks the process to end by itself (SIGTERM), as a service manager would.
  void AskToEnd();
#endif

  static constexpr std::int64_t kEndWaitMs = 120'000;

private:
  struct Process;  // the system's handles
  std::unique_ptr<Process> m_process;
};

// Sets an environment variable for the processes started while it lives.
class ScopedEnvironment {
public:
  ScopedEnvironment(const char* name, const std::string& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
  std::string m_name;
  std::string m_old;
  bool m_hadOld = false;
};

}  // namespace varlo::test
