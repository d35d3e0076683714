#include "input_file.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace varlo::fuzz {

const std::string& WriteInputFile(std::span<const std::uint8_t> data, const char* suffix) {
  static const std::string path = [suffix] {
    const auto folder = std::filesystem::temp_directory_path();
    return (folder / ("varlo-fuzz-" + std::to_string(::getpid()) + suffix)).string();
  }();
  static const bool removeAtExit = [] { return std::atexit([] { std::remove(path.c_str()); }) == 0; }();
  (void)removeAtExit;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  // An empty input comes with no buffer at all, and fwrite may not be
  // handed a null pointer even for zero bytes.
  const bool written =
      file != nullptr && (data.empty() || std::fwrite(data.data(), 1, data.size(), file) == data.size());
  if (!written || std::fclose(file) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
  return path;
}

}  // namespace varlo::fuzz
