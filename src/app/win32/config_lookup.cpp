#include "app/config_lookup.h"

#include <windows.h>

#include <filesystem>

namespace varlo {

std::string ExecutableFolder() {
  // The longest path the system can return; UTF-8 like every other path here.
  std::wstring buffer(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size()) return {};
  buffer.resize(length);
  const std::u8string folder = std::filesystem::path(buffer).parent_path().u8string();
  return std::string(folder.begin(), folder.end()) + "/";
}

}  // namespace varlo
