/*
 * Opens and creates files so that the checks apply to the opened descriptor and not to a path that
 * may change. Descriptors are turned into stdio streams, which then own them; a failed conversion
 * closes the descriptor here. CreatePrivateFileUtf8 tries a fresh file first, then asks mayReplace
 * about an existing one, and puts a new file from CreateUniqueTemporaryUtf8 over it by rename.
 */
#include "platform/utf8_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
    // Saved first, because close may set errno itself.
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
  // O_NONBLOCK served only the open; it is cleared so that the stream reads as usual. A failure in
  // any of the three calls leaves file null with its errno.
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

// The order matters: fsync reaches only what the kernel has, so stdio's buffer must be emptied
// first.
bool FlushToDisk(std::FILE* file) { return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0; }

namespace {

std::FILE* Stream(int fd) {
  std::FILE* file = ::fdopen(fd, "wb");
  if (!file) ::close(fd);
  return file;
}

}  // namespace

std::FILE* CreateUniqueTemporaryUtf8(const std::string& path, std::string& temporary) {
  std::string name = path + ".XXXXXX";
  // mkstemp makes the file 0600 and never opens one that exists.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return nullptr;
  // mkostemp has overwritten the six X characters in place, so name now holds the real file name.
  temporary = name;
  return Stream(fd);
}

std::FILE* CreatePrivateFileUtf8(const std::string& path, const std::function<bool(std::FILE*)>& mayReplace,
                                 std::string& why) {
  const int fresh = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fresh >= 0) return Stream(fresh);
  if (errno != EEXIST) {
    why = "cannot create " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // Something is there. It is looked at on its own descriptor, without
  // following a link and without waiting for a FIFO's writer.
  const int existing = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (existing < 0) {
    // With O_NOFOLLOW, a link as the last part of the path fails with ELOOP.
    why = errno == ELOOP ? path + " is a symbolic link; refused, give the path of a file"
                         : "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat info {};
  if (::fstat(existing, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(existing);
    why = path + " is not a regular file; refused";
    return nullptr;
  }
  std::FILE* old = ::fdopen(existing, "rb");
  if (!old) {
    ::close(existing);
    why = "cannot read " + path;
    return nullptr;
  }
  // An empty mayReplace counts as a refusal and is not called, which would throw.
  const bool replace = mayReplace && mayReplace(old);
  std::fclose(old);
  if (!replace) {
    why = path + " exists and is not a file this program wrote; refused, it is left as it is";
    return nullptr;
  }
  std::string temporary;
  std::FILE* file = CreateUniqueTemporaryUtf8(path, temporary);
  if (!file) {
    why = "cannot create a file beside " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // The message is built before fclose and unlink, which may change errno.
    why = "cannot replace " + path + ": " + std::strerror(errno);
    std::fclose(file);
    ::unlink(temporary.c_str());
    return nullptr;
  }
  // The stream follows its file through the rename, so the caller writes to what path now names.
  return file;
}

long CurrentProcessId() { return static_cast<long>(::getpid()); }

}  // namespace varlo
