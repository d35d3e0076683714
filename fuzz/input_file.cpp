#include "input_file.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace varlo::fuzz {

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::perror(what.c_str());
  std::abort();
}

// Made once, exclusively and private to this user: a name another user could
// guess and plant a link at would have the fuzzer write through it.
std::string MakePrivateFile() {
  const std::string pattern = (std::filesystem::temp_directory_path() / "varlo-fuzz-XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) Fail(pattern);
  ::close(fd);
  return name.data();
}

}  // namespace

const std::string& InputFilePath() {
  static const std::string path = MakePrivateFile();
  static const bool removeAtExit = [] { return std::atexit([] { std::remove(path.c_str()); }) == 0; }();
  (void)removeAtExit;
  return path;
}

const std::string& WriteInputFile(std::span<const std::uint8_t> data) {
  const std::string& path = InputFilePath();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  // An empty input comes with no buffer at all, and fwrite may not be
  // handed a null pointer even for zero bytes.
  const bool written =
      file != nullptr && (data.empty() || std::fwrite(data.data(), 1, data.size(), file) == data.size());
  if (!written || std::fclose(file) != 0) Fail(path);
  return path;
}

}  // namespace varlo::fuzz
