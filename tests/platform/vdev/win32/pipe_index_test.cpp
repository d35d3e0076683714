// The emulator's pipe index: any pipe name survives the trip through a file
// name, and a file that no entry could be names no pipe.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "platform/vdev/win32/pipe_index.h"

namespace varlo::test {
namespace {

namespace fs = std::filesystem;

TEST(PipeIndex, EntryNamesGiveThePipeBack) {
  const char* const pipes[] = {
      R"(\\.\pipe\varlo-iap-tech-0483-572b-0200-emu)",
      R"(\\.\pipe\varlo-iap-tech-0483-572b-0200-bench-07)",
      R"(\\.\pipe\line 3:a*b?"c"<d>|e/f%g)",  // characters a file name cannot hold
      "\\\\.\\pipe\\caf\xC3\xA9",            // UTF-8 bytes one by one
  };
  for (const std::string pipe : pipes) {
    const std::string entry = PipeIndexEntryName(pipe);
    EXPECT_TRUE(std::all_of(entry.begin(), entry.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '%';
    })) << entry;
    EXPECT_EQ(PipeFromIndexEntry(entry), pipe) << entry;
  }
}

TEST(PipeIndex, NamesNoEntryCouldBeAreRefused) {
  for (const char* name : {"", ".pipe", "emu", "emu.txt", "a%2.pipe", "a%zz.pipe", "a%41.pipe" /* 'A' kept as is */,
                           "a%5C.pipe" /* a backslash */, "a%00.pipe", "a b.pipe"})
    EXPECT_EQ(PipeFromIndexEntry(name), "") << name;
}

TEST(PipeIndex, AFolderListsWhatWasAddedAndNotWhatWasRemoved) {
  const fs::path folder = fs::temp_directory_path() / ("varlo-pipe-index-" + std::to_string(::GetCurrentProcessId()));
  const std::string dir = folder.string();
  const std::string a = R"(\\.\pipe\varlo-iap-t-0483-572b-0200-a)";
  const std::string b = R"(\\.\pipe\varlo-iap-t-0483-572b-0200-b)";
  ASSERT_TRUE(AddPipeIndexEntry(dir, a));
  ASSERT_TRUE(AddPipeIndexEntry(dir, b));
  ASSERT_TRUE(AddPipeIndexEntry(dir, b));  // a name served again
  std::ofstream(folder / "notes.txt") << "not an entry";
  RemovePipeIndexEntry(dir, a);
  EXPECT_EQ(ReadPipeIndex(dir), std::vector<std::string>{b});
  std::error_code ec;
  fs::remove_all(folder, ec);
  EXPECT_TRUE(ReadPipeIndex(dir).empty());
}

}  // namespace
}  // namespace varlo::test
