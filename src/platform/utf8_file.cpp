/*
 * Opens files by their UTF-8 path, with one branch for Windows and one for POSIX in each function.
 * OpenRegularFileUtf8 opens first and judges the open file afterwards, closing it again on a
 * refusal. Its null does not tell a failed open from a wrong kind of file.
 */
#include "platform/utf8_file.h"

#include <cstring>
#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace varlo {

std::FILE* OpenFileUtf8(const std::string& path, const char* mode) {
#ifdef _WIN32
  // The u8string marks the bytes as UTF-8, so path converts them to wide characters without the
  // code page.
  const std::filesystem::path name(std::u8string(path.begin(), path.end()));
  const std::wstring wideMode(mode, mode + std::strlen(mode));
  return ::_wfopen(name.c_str(), wideMode.c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

std::FILE* OpenRegularFileUtf8(const std::string& path) {
#ifdef _WIN32
  std::FILE* file = OpenFileUtf8(path, "rb");
  if (!file) return nullptr;
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
  if (handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) != FILE_TYPE_DISK) {
    std::fclose(file);
    return nullptr;
  }
  return file;
#else
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat info {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "rb");
  // fdopen takes the descriptor over only on success; otherwise it must be closed here.
  if (!file) ::close(fd);
  return file;
#endif
}

}  // namespace varlo
