#include "platform/utf8_file.h"

#include <io.h>
#include <windows.h>

#include <cstring>
#include <filesystem>

namespace varlo {

std::FILE* OpenFileUtf8(const std::string& path, const char* mode) {
  const std::filesystem::path name(std::u8string(path.begin(), path.end()));
  const std::wstring wideMode(mode, mode + std::strlen(mode));
  return ::_wfopen(name.c_str(), wideMode.c_str());
}

std::FILE* OpenRegularFileUtf8(const std::string& path) {
  std::FILE* file = OpenFileUtf8(path, "rb");
  if (!file) return nullptr;
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
  if (handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) != FILE_TYPE_DISK) {
    std::fclose(file);
    return nullptr;
  }
  return file;
}

bool FlushToDisk(std::FILE* file) { return std::fflush(file) == 0 && ::_commit(::_fileno(file)) == 0; }

}  // namespace varlo
