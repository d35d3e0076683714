// Where the program's Config folder is: the working directory's first (what
// the window's start-up relies on), then the folder beside the executable
// (where the build puts a copy, so a freshly built program works from any
// directory), then the installed data folder. Config.xml, the pictures and
// the icon are each taken from the first folder that holds them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config_loader.h"

namespace varlo {

struct ConfigLookup {
  std::vector<std::string> folders;  // each ends in a separator

  // ".//Config//", <executable's folder>/Config/, <VARLO_DATA_DIR>/Config/.
  static ConfigLookup Default();

  // The first folder's `name` that exists; the working directory's path when
  // none does (so a failure names the place the program looked first).
  std::string Locate(std::string_view name) const;
};

inline constexpr std::string_view kConfigFileName = "Config.xml";
inline constexpr std::string_view kIconFileName = "logo.ico";
inline constexpr std::string_view kLogoPictureName = "Logo.png";
inline constexpr std::string_view kOnPictureName = "ON.png";
inline constexpr std::string_view kOffPictureName = "OFF.png";

// The folder of the running executable, with a trailing separator; empty when
// the system does not say.
std::string ExecutableFolder();

struct StartupTexts {
  WindowTexts loaded;      // the file's blocks, or the built-in English block
  std::string configPath;  // the Config.xml that was read (or looked for)
};

StartupTexts LoadStartupTexts(const ConfigLookup& lookup = ConfigLookup::Default());

}  // namespace varlo
