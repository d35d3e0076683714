/*
 * Finds the running executable's folder through /proc/self/exe, with a trailing slash, or returns
 * an empty string on failure.
 */
#include "app/config_lookup.h"

#include <filesystem>
#include <system_error>

namespace varlo {

std::string ExecutableFolder() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return {};
  return self.parent_path().string() + "/";
}

}  // namespace varlo
