/*
 * Runs a helper program as a child process and reads its standard output through a pipe. A pid of
 * -1 means there is no child to signal or reap: that is the state after a failed start, after Wait
 * has collected the child, and after Kill. The destructor kills a child that is still held.
 * ScopedEnvironment sets a variable for its own lifetime, and children started meanwhile inherit
 * it because they are given environ.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace varlo::test {

struct ChildProcess::Process {
  pid_t pid = -1;
  int output = -1;
};

std::filesystem::path ProgramBesideTests(const char* fromTests) {
  // Resolved from the running test binary, so the working directory does not matter.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / fromTests;
}

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args)
    : m_process(std::make_unique<Process>()) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy: only the child's standard output
  // holds the writing end once it runs.
  ::posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  // argv needs writable char pointers, so these copies must live until posix_spawn returns.
  std::string path = program.string();
  std::vector<std::string> words = args;
  std::vector<char*> argv{path.data()};
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) == 0) m_process->pid = pid;
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  // Our writing end had to be closed first: while it stayed open, ReadAll would never see end of
  // file.
  m_process->output = pipeEnds[0];
}

ChildProcess::~ChildProcess() {
  Kill();
  if (m_process->output >= 0) ::close(m_process->output);
}

bool ChildProcess::started() const { return m_process->pid > 0; }

std::string ChildProcess::ReadLine() {
  std::string line;
  // One byte per read leaves everything after the newline in the pipe for the next call. An empty
  // result means an empty line or the end of output.
  char c;
  while (::read(m_process->output, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

std::string ChildProcess::ReadAll() {
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(m_process->output, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

long ChildProcess::Wait(std::int64_t waitMs) {
  if (m_process->pid <= 0) return -1;
  // The process's descriptor turns readable when it ends: a bounded wait
  // without polling its status.
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, m_process->pid, 0));
  if (ended < 0) return -1;
  pollfd watch{ended, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&watch, 1, static_cast<int>(waitMs));
  } while (ready < 0 && errno == EINTR);
  ::close(ended);
  // On a timeout poll gives 0; the pid is kept, so the caller can wait again or Kill.
  if (ready != 1) return -1;
  int status = 0;
  if (::waitpid(m_process->pid, &status, 0) != m_process->pid) return -1;
  // Once reaped, the number may be given to another process, so it must not be signalled again.
  m_process->pid = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL, signal 9, gives 137, as a shell reports it.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

void ChildProcess::Kill() {
  if (m_process->pid <= 0) return;
  ::kill(m_process->pid, SIGKILL);
  ::waitpid(m_process->pid, nullptr, 0);
  m_process->pid = -1;
}

void ChildProcess::AskToEnd() {
  // The child is not reaped here; Wait or Kill still has to follow.
  if (m_process->pid > 0) ::kill(m_process->pid, SIGTERM);
}

ScopedEnvironment::ScopedEnvironment(const char* name, const std::string& value) : m_name(name) {
  if (const char* old = std::getenv(name)) {
    // Copied before setenv, which may invalidate the pointer. m_hadOld tells an unset variable
    // from an empty one.
    m_old = old;
    m_hadOld = true;
  }
  ::setenv(name, value.c_str(), 1);
}

ScopedEnvironment::~ScopedEnvironment() {
  if (m_hadOld)
    ::setenv(m_name.c_str(), m_old.c_str(), 1);
  else
    ::unsetenv(m_name.c_str());
}

}  // namespace varlo::test
