#include "platform/utf8_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/system_error_text.h"

namespace varlo {

std::FILE* OpenFileUtf8(const std::string& path, const char* mode) {
  const std::filesystem::path name(std::u8string(path.begin(), path.end()));
  const std::wstring wideMode(mode, mode + std::strlen(mode));
  return ::_wfopen(name.c_str(), wideMode.c_str());
}

std::FILE* OpenRegularFileUtf8(const std::string& path, std::string& why) {
  const std::filesystem::path name(std::u8string(path.begin(), path.end()));
  // Opening a pipe's name connects to it or fails at once; nothing here
  // waits. What was opened is checked before a byte is read.
  const HANDLE handle =
      ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    why = SystemErrorText(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
    return nullptr;
  }
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    ::CloseHandle(handle);
    why = kNotRegularFile;
    return nullptr;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(handle);
    why = "cannot read it";
    return nullptr;
  }
  std::FILE* file = ::_fdopen(fd, "rb");
  if (!file) {
    ::_close(fd);
    why = "cannot read it";
  }
  return file;
}

std::FILE* OpenRegularFileUtf8(const std::string& path) {
  std::string ignored;
  return OpenRegularFileUtf8(path, ignored);
}

bool FlushToDisk(std::FILE* file) { return std::fflush(file) == 0 && ::_commit(::_fileno(file)) == 0; }

}  // namespace varlo
