#include "platform/utf8_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/system_error_text.h"

namespace varlo {

// Paths are bytes here, and ours are UTF-8 already.
std::FILE* OpenFileUtf8(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::FILE* OpenRegularFileUtf8(const std::string& path, std::string& why) {
  const auto failed = [&why](int error) {
    why = SystemErrorText(std::error_code(error, std::system_category()));
    return nullptr;
  };
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return failed(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return failed(error);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    why = kNotRegularFile;
    return nullptr;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  std::FILE* file = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? ::fdopen(fd, "rb") : nullptr;
  if (!file) {
    const int error = errno;
    ::close(fd);
    return failed(error);
  }
  return file;
}

std::FILE* OpenRegularFileUtf8(const std::string& path) {
  std::string ignored;
  return OpenRegularFileUtf8(path, ignored);
}

bool FlushToDisk(std::FILE* file) { return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0; }

}  // namespace varlo
