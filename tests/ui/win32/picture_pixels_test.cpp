/*
 * Checks the pixel arithmetic behind drawing pictures and placing icons, without a window.
 * PremultiplyAlpha changes the caller's bytes in place, so each test fills a small buffer,
 * describes it by pointer, width, height, row step and bit depth, and reads the same buffer back.
 * CentredIconOrigin only computes, and is checked by its rounding.
 */
#include "ui/win32/picture_pixels.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace varlo::win32 {
namespace {

using Pixel = std::array<std::uint8_t, 4>;  // blue, green, red, alpha

struct PremultiplyCase {
  Pixel before;
  Pixel after;
};

class PremultiplyPixel : public ::testing::TestWithParam<PremultiplyCase> {};

TEST_P(PremultiplyPixel, ScalesColoursByAlphaAndKeepsAlpha) {
  Pixel pixel = GetParam().before;
  PremultiplyAlpha({pixel.data(), 1, 1, 4, 32});
  EXPECT_EQ(pixel, GetParam().after);
}

// Looked up by the position of the case, so a case added below needs its name here at the same
// place.
const char* const kCaseNames[] = {"Transparent", "Opaque", "HalfAlphaRed", "RemainderDropped"};

INSTANTIATE_TEST_SUITE_P(Edges, PremultiplyPixel,
                         ::testing::Values(PremultiplyCase{{10, 200, 255, 0}, {0, 0, 0, 0}},
                                           PremultiplyCase{{10, 200, 255, 255}, {10, 200, 255, 255}},
                                           PremultiplyCase{{0, 0, 255, 128}, {0, 0, 128, 128}},
                                           // 254 * 1 / 255 drops its remainder
                                           PremultiplyCase{{254, 255, 1, 1}, {0, 1, 0, 1}}),
                         [](const ::testing::TestParamInfo<PremultiplyCase>& param) {
                           return std::string(kCaseNames[param.index]);
                         });

TEST(PremultiplyAlpha, WalksEveryPixelOfABottomUpPictureWithPaddedRows) {
  // Two rows of two pixels, 12 bytes apart, the top row stored last.
  std::vector<std::uint8_t> memory(24, 0xEE);
  auto set = [&](std::size_t offset, Pixel p) { std::copy(p.begin(), p.end(), memory.begin() + offset); };
  set(0, {100, 100, 100, 0});     // bottom row
  set(4, {100, 100, 100, 255});
  set(12, {200, 200, 200, 128});  // top row
  set(16, {51, 51, 51, 5});
  // Starts at the top row, stored at offset 12, and steps back 12 bytes to reach the bottom row at
  // 0. 200 * 128 / 255 gives 100 and 51 * 5 / 255 gives 1.
  PremultiplyAlpha({memory.data() + 12, 2, 2, -12, 32});
  EXPECT_EQ(memory[0], 0);
  EXPECT_EQ(memory[4], 100);
  EXPECT_EQ(memory[12], 100);
  EXPECT_EQ(memory[16], 1);
  EXPECT_EQ(memory[8], 0xEE) << "row padding is not a pixel";
  EXPECT_EQ(memory[20], 0xEE);
}

TEST(PremultiplyAlpha, LeavesEmptyAndNon32BitPicturesAlone) {
  // With alpha 0 a processed pixel would turn black, so any picture not left alone would show.
  Pixel pixel{100, 100, 100, 0};
  PremultiplyAlpha({pixel.data(), 0, 1, 4, 32});
  PremultiplyAlpha({pixel.data(), 1, 1, 3, 24});
  PremultiplyAlpha({nullptr, 1, 1, 4, 32});
  EXPECT_EQ(pixel, (Pixel{100, 100, 100, 0}));
}

// The values follow (client - icon + 1) / 2: 68 spare gives 34, 69 gives 35, and -32 gives -31 /
// 2, which is -15.
TEST(CentredIconOrigin, GivesAnOddSparePixelToTheLeftAndTopMargins) {
  EXPECT_EQ(CentredIconOrigin(100, 60, 32, 32).x, 34);
  EXPECT_EQ(CentredIconOrigin(100, 60, 32, 32).y, 14);
  EXPECT_EQ(CentredIconOrigin(101, 61, 32, 32).x, 35);  // 69 spare: 35 left, 34 right
  EXPECT_EQ(CentredIconOrigin(101, 61, 32, 32).y, 15);
  // A client smaller than the icon rounds toward zero.
  EXPECT_EQ(CentredIconOrigin(0, 0, 32, 32).x, -15);
}

}  // namespace
}  // namespace varlo::win32
