/*
 * Checks how a firmware file becomes a padded image in memory and what the window is told about
 * it. The tests mostly write a file of known length and fill into a temporary folder, load it
 * through LoadFirmware or LoadChosenFirmware, and then look at the image and at the events the
 * port recorded. Image and port belong to the fixture, so a second load within a test acts on what
 * the first left behind. That is how keeping and releasing an old image are told apart, with the
 * port cleared in between.
 */
#include "upgrade/firmware_image.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/recording_port.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;

class FirmwareImageTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("varlo-fw-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The name of a parameterised test holds a slash, as in PadToWholePagesWithinTheLimit/0, so
    // the path can be two levels deep and the parent has to be created too.
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // The stream closes on return, so the bytes are in the file before the caller loads it. A length
  // of 0 leaves an empty file.
  std::string File(const std::string& name, std::size_t length, std::uint8_t fill = 0x5A) {
    const auto path = m_dir / name;
    std::ofstream out(path, std::ios::binary);
    std::vector<char> bytes(length, static_cast<char>(fill));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  fs::path m_dir;
  FirmwareImage image;
  test::RecordingPort port;
};

// The size is the one after padding, and 0 for a file that is refused.
struct SizeCase {
  std::size_t length;
  bool loaded;
  unsigned code;
  std::uint32_t size;
};

class FirmwareSizes : public FirmwareImageTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(FirmwareSizes, PadToWholePagesWithinTheLimit) {
  const SizeCase c = GetParam();
  EXPECT_EQ(LoadFirmware(image, File("fw.bin", c.length), port), c.loaded);
  EXPECT_EQ(port.LogCodes(), std::vector<unsigned>{c.code});
  EXPECT_EQ(image.loaded, c.loaded);
  EXPECT_EQ(image.size, c.size);
  EXPECT_EQ(image.bytes.size(), c.size);
  if (c.loaded) {
    EXPECT_EQ(image.bytes[c.length - 1], 0x5A);
    for (std::size_t i = c.length; i < c.size; ++i) ASSERT_EQ(image.bytes[i], 0xFF) << i;
  }
}

// Lengths are rounded up to 1024, so 1 and 1000 both give one page, while 2048 is whole already
// and gains none. 1048576 bytes just fit and one more is refused. An empty file counts as a failed
// read, not as an image without pages.
INSTANTIATE_TEST_SUITE_P(Lengths, FirmwareSizes,
                         ::testing::Values(SizeCase{1000, true, LOG_FILE_LOADED, 1024},
                                           SizeCase{2048, true, LOG_FILE_LOADED, 2048},
                                           SizeCase{1, true, LOG_FILE_LOADED, 1024},
                                           SizeCase{1048576, true, LOG_FILE_LOADED, 1048576},
                                           SizeCase{1048577, false, LOG_FILE_TOO_LARGE, 0},
                                           SizeCase{0, false, LOG_FILE_READ_FAILED, 0}));

TEST_F(FirmwareImageTest, PageCrcsOfErasedAndZeroPages) {
  ASSERT_TRUE(LoadFirmware(image, File("zero.bin", 1025, 0x00), port));
  EXPECT_EQ(PageCrc(image, 0), 0xD4BE);
  // The second page is one zero byte and 1023 bytes of padding.
  EXPECT_EQ(PageCrc(image, 1), 0x14CF);
  // Loaded over the first image, so the checksum also shows that no zero bytes of it remain.
  ASSERT_TRUE(LoadFirmware(image, File("ff.bin", 1024, 0xFF), port));
  EXPECT_EQ(PageCrc(image, 0), 0xB0FE);
  const auto record = OrderPageInfo(kMasterAddress, 0, PageCrc(image, 0));
  EXPECT_EQ(record.bytes[6], 0xFE);  // low byte first
  EXPECT_EQ(record.bytes[7], 0xB0);
}

TEST_F(FirmwareImageTest, ChunksAddressThePaddedImage) {
  // 1030 bytes are one page and 6 bytes, so byte 5 of the second page is the last from the file
  // and byte 6 is padding. Chunks hold 16 bytes: chunk 63, byte 15 is 63 * 16 + 15 = 1023, the end
  // of the page.
  ASSERT_TRUE(LoadFirmware(image, File("fw.bin", 1030), port));
  EXPECT_EQ(image.PageCount(), 2U);
  EXPECT_EQ(image.Chunk(1, 0)[5], 0x5A);
  EXPECT_EQ(image.Chunk(1, 0)[6], 0xFF);
  EXPECT_EQ(image.Chunk(1, 63)[15], 0xFF);
}

TEST_F(FirmwareImageTest, CancelKeepsTheImageButResetsProgress) {
  LoadChosenFirmware(image, port, File("fw.bin", 10));
  ASSERT_TRUE(image.loaded);
  port.Clear();
  // An empty optional stands for a cancelled choice.
  LoadChosenFirmware(image, port, std::nullopt);
  EXPECT_TRUE(image.loaded);
  EXPECT_EQ(port.Events(), std::vector<test::PortEvent>{{test::PortEvent::ResetProgress}});
}

// The old image goes even though nothing replaces it, so a later launch cannot send a file other
// than the one last chosen.
TEST_F(FirmwareImageTest, UnopenableChoiceReleasesThePreviousImage) {
  LoadChosenFirmware(image, port, File("fw.bin", 10));
  port.Clear();
  LoadChosenFirmware(image, port, (m_dir / "missing.bin").string());
  EXPECT_FALSE(image.loaded);
  EXPECT_TRUE(image.bytes.empty());
  EXPECT_EQ(port.LogCodes(), std::vector<unsigned>{LOG_FILE_OPEN_FAILED});
}

// A file that opens but cannot be read gives code 2, and the image held
// before stays released. /proc/self/mem opens for anyone (root included) and
// refuses both the seek to its end and the read. Permission bits would not
// stop a test running as root. (A folder is not opened at all: the bad-file
// table shows it refused with code 0.)
class UnreadableFile : public FirmwareImageTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnreadableFile, GivesReadFailedNotOpenFailed) {
  const std::string path = GetParam();
  // The path exists only where the system offers /proc, so elsewhere the test is skipped.
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " does not exist here";
  LoadChosenFirmware(image, port, File("fw.bin", 10));
  ASSERT_TRUE(image.loaded);
  port.Clear();
  LoadChosenFirmware(image, port, path);
  EXPECT_FALSE(image.loaded);
  EXPECT_EQ(port.LogCodes(), std::vector<unsigned>{LOG_FILE_READ_FAILED});
}

INSTANTIATE_TEST_SUITE_P(Paths, UnreadableFile, ::testing::Values("/proc/self/mem"));

// Both kinds of slash count on any platform, and the last of either wins: "a/b\c.bin" gives
// "c.bin". A name without one comes back whole.
TEST(FirmwareFileName, TakesTheLastComponent) {
  EXPECT_EQ(FirmwareFileName("C:\\fw\\main.bin"), "main.bin");
  EXPECT_EQ(FirmwareFileName("fw/main.bin"), "main.bin");
  EXPECT_EQ(FirmwareFileName("main"), "main");
  EXPECT_EQ(FirmwareFileName("a/b\\c.bin"), "c.bin");
}

}  // namespace
}  // namespace varlo
