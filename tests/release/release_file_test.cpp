// The release file is read once: its SHA-256 is of the very bytes that were
// unpacked, whatever the file's size, and the check, the result and the
// history all carry that one figure.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/sha256.h"
#include "release/release_file.h"
#include "station/release_run.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;

class ReleaseFile : public ::testing::Test {
protected:
  ReleaseFile() {
    m_folder = fs::temp_directory_path() /
               ("varlo-release-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(m_folder);
  }
  ~ReleaseFile() override { fs::remove_all(m_folder); }

  // A release of the master, as `release create` writes it.
  std::string Written() {
    Release release;
    release.name = "Summer";
    ReleaseImage image;
    image.target = 1;
    image.entry = "master.bin";
    image.version = {1, 0, 0, 0, 0, 2};
    image.bytes.assign(5000, 0x5A);
    image.sha256 = Sha256Hex(image.bytes);
    release.images.push_back(std::move(image));
    const std::string path = (m_folder / "release.zip").string();
    EXPECT_EQ(WriteRelease(path, release), "");
    return path;
  }

  static std::vector<std::uint8_t> Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path m_folder;
};

TEST_F(ReleaseFile, TheHashIsOfTheBytesUnpacked) {
  const std::string path = Written();
  std::string error;
  const auto check = CheckReleaseFile(path, error);
  ASSERT_TRUE(check) << error;
  EXPECT_EQ(check->fileSha256, Sha256Hex(Bytes(path)));
  EXPECT_EQ(ReadReleaseBytes(Bytes(path)).fileSha256, check->fileSha256);
}

// A zip archive may begin after other data (a self-extracting archive does):
// a release of more than 32 MiB once lost its hash in the history.
TEST_F(ReleaseFile, ALargeReleaseKeepsItsHash) {
  const std::string archive = Written();
  const std::string path = (m_folder / "large.zip").string();
  {
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 40; ++i) out << block;
    out << std::ifstream(archive, std::ios::binary).rdbuf();
  }
  std::string error;
  const auto check = CheckReleaseFile(path, error);
  ASSERT_TRUE(check) << error;
  EXPECT_EQ(check->fileSha256, Sha256Hex(Bytes(path)));
  EXPECT_EQ(check->release.images.at(0).bytes.size(), 5000u);
}

TEST_F(ReleaseFile, AFilePastTheBoundIsRefusedUnread) {
  const std::string path = (m_folder / "huge.zip").string();
  std::ofstream(path, std::ios::binary) << "PK\x03\x04";
  fs::resize_file(path, kMaxReleaseFileBytes + 1);  // sparse: nothing to read
  const ReleaseRead read = ReadRelease(path);
  EXPECT_FALSE(read.release);
  EXPECT_NE(read.error.find("is larger than"), std::string::npos) << read.error;
}

TEST_F(ReleaseFile, ACutArchiveIsRefusedFromMemoryToo) {
  const std::vector<std::uint8_t> bytes = Bytes(Written());
  EXPECT_TRUE(ReadReleaseBytes(bytes).release);
  EXPECT_FALSE(ReadReleaseBytes(std::span(bytes).first(bytes.size() - 10)).release);
  EXPECT_FALSE(ReadReleaseBytes(std::span(bytes).subspan(10)).release);
  EXPECT_FALSE(ReadReleaseBytes({}).release);
}

}  // namespace
}  // namespace varlo
