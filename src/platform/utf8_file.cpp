#include "platform/utf8_file.h"

#include <cstring>
#include <filesystem>

namespace varlo {

std::FILE* OpenFileUtf8(const std::string& path, const char* mode) {
#ifdef _WIN32
  const std::filesystem::path name(std::u8string(path.begin(), path.end()));
  const std::wstring wideMode(mode, mode + std::strlen(mode));
  return ::_wfopen(name.c_str(), wideMode.c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

}  // namespace varlo
