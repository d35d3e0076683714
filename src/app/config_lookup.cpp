#include "app/config_lookup.h"

#include <filesystem>

namespace varlo {

namespace fs = std::filesystem;

// ExecutableFolder asks the system: posix/config_lookup.cpp,
// win32/config_lookup.cpp.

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
