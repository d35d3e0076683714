#include "app/config_lookup.h"

#include <filesystem>

namespace varlo {

namespace fs = std::filesystem;

std::string ExecutableFolder() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return {};
  return self.parent_path().string() + "/";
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
    if (fs::is_regular_file(path, ec)) return path;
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
