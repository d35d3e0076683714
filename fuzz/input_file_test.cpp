// The fuzzers' input file must be theirs alone: on a shared machine a name
// that can be guessed can be taken first.
#include "input_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace varlo::fuzz {
namespace {

namespace fs = std::filesystem;

std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FuzzInputFile, IsMadePrivatelyAndNeverWrittenThroughAPlantedLink) {
  // Links planted where a name made of the process id would be.
  const fs::path tmp = fs::temp_directory_path();
  const fs::path victim = tmp / ("varlo-fuzz-victim-" + std::to_string(::getpid()));
  std::ofstream(victim) << "keep";
  std::vector<fs::path> planted;
  for (const char* suffix : {"", ".bin", ".xml"}) {
    planted.push_back(tmp / ("varlo-fuzz-" + std::to_string(::getpid()) + suffix));
    fs::remove(planted.back());
    fs::create_symlink(victim, planted.back());
  }

  const std::uint8_t input[] = {'n', 'e', 'w'};
  const std::string& path = WriteInputFile(input);

  EXPECT_EQ(Contents(victim), "keep");
  EXPECT_EQ(Contents(path), "new");
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  EXPECT_EQ(WriteInputFile({}), path) << "one file per process";
  EXPECT_EQ(Contents(path), "");

  for (const fs::path& link : planted) fs::remove(link);
  fs::remove(victim);
}

}  // namespace
}  // namespace varlo::fuzz
