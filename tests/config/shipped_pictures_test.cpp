// The pictures the window loads from Config/: PNGs with an alpha channel at
// the sizes their areas take, and an icon with the usual three sizes.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varlo {
namespace {

std::vector<unsigned char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t Be32(const std::vector<unsigned char>& d, std::size_t at) {
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) | (std::uint32_t{d[at + 2]} << 8) | d[at + 3];
}

std::uint32_t Le16(const std::vector<unsigned char>& d, std::size_t at) {
  return static_cast<std::uint32_t>(d[at] | (d[at + 1] << 8));
}

struct PngShape {
  std::uint32_t width, height;
  bool rgba8;
};

PngShape ReadPng(const std::string& path) {
  const auto d = ReadAll(path);
  const std::vector<unsigned char> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (d.size() < 33 || !std::equal(signature.begin(), signature.end(), d.begin())) return {0, 0, false};
  // IHDR: width, height, bit depth, colour type (6: truecolour with alpha)
  return {Be32(d, 16), Be32(d, 20), d[24] == 8 && d[25] == 6};
}

TEST(ShippedPictures, LogoFitsItsArea) {
  const PngShape logo = ReadPng("Config/Logo.png");
  EXPECT_TRUE(logo.rgba8);
  EXPECT_GT(logo.width, 0U);
  EXPECT_LE(logo.width, 103U);
  EXPECT_LE(logo.height, 184U);
}

TEST(ShippedPictures, LinkStatePicturesFillTheirArea) {
  for (const char* path : {"Config/ON.png", "Config/OFF.png"}) {
    const PngShape picture = ReadPng(path);
    EXPECT_TRUE(picture.rgba8) << path;
    EXPECT_EQ(picture.width, 52U) << path;
    EXPECT_EQ(picture.height, 14U) << path;
  }
  EXPECT_NE(ReadAll("Config/ON.png"), ReadAll("Config/OFF.png"));
}

TEST(ShippedPictures, IconHolds16_32And48Pixels) {
  const auto d = ReadAll("Config/logo.ico");
  ASSERT_GE(d.size(), 6U);
  EXPECT_EQ(Le16(d, 2), 1U);  // icon, not cursor
  const std::uint32_t count = Le16(d, 4);
  ASSERT_GE(d.size(), 6U + 16U * count);
  std::set<std::uint32_t> sizes;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * i;
    EXPECT_EQ(d[entry], d[entry + 1]);      // square
    EXPECT_EQ(Le16(d, entry + 6), 32U);     // bits per pixel
    sizes.insert(d[entry]);
  }
  EXPECT_EQ(sizes, (std::set<std::uint32_t>{16, 32, 48}));
}

}  // namespace
}  // namespace varlo
