#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/locked_append.h"

namespace varlo {

namespace {
constexpr mode_t kFileMode = 0600;

// Releases the lock by closing: a crashed writer's lock goes with it.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}
}  // namespace

std::string AppendLineLocked(const std::string& path, std::string_view line) {
  std::error_code error;
  const std::filesystem::path file(path);
  if (file.has_parent_path()) {
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return "cannot create " + file.parent_path().string() + ": " + error.message();
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
  FdCloser closer{fd};
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return "cannot lock " + path + ": " + std::strerror(errno);
  }
  // A line another writer left unfinished (it crashed) gets its end first.
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') out = "\n";
  }
  out.append(line);
  // One write of the whole line: O_APPEND puts it at the end in one piece.
  if (!WriteAll(fd, out)) return "cannot write " + path + ": " + std::strerror(errno);
  return {};
}

std::string UserStateFolder() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') return state;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::string(home) + "/.local/state";
  return {};
}

}  // namespace varlo
