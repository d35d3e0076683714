#include "app/config_lookup.h"

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#endif

namespace varlo {

namespace fs = std::filesystem;

std::string ExecutableFolder() {
#ifdef _WIN32
  // The longest path the system can return; UTF-8 like every other path here.
  std::wstring buffer(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size()) return {};
  buffer.resize(length);
  const std::u8string folder = fs::path(buffer).parent_path().u8string();
  return std::string(folder.begin(), folder.end()) + "/";
#else
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return {};
  return self.parent_path().string() + "/";
#endif
}

ConfigLookup ConfigLookup::Default() {
  ConfigLookup lookup;
  lookup.folders.push_back(".//Config//");
  if (const std::string exe = ExecutableFolder(); !exe.empty()) lookup.folders.push_back(exe + "Config/");
  lookup.folders.push_back(std::string(kInstalledDataDir) + "/Config/");
  return lookup;
}

std::string ConfigLookup::Locate(std::string_view name) const {
  for (const std::string& folder : folders) {
    std::error_code ec;
    const std::string path = folder + std::string(name);
    // UTF-8 on every system, also where narrow paths mean the ANSI code page.
    if (fs::is_regular_file(fs::path(std::u8string(path.begin(), path.end())), ec)) return path;
  }
  return folders.empty() ? std::string(name) : folders.front() + std::string(name);
}

StartupTexts LoadStartupTexts(const ConfigLookup& lookup) {
  StartupTexts result;
  result.configPath = lookup.Locate(kConfigFileName);
  result.loaded = LoadWindowTexts(result.configPath);
  return result;
}

}  // namespace varlo
