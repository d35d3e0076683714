/*
 * Checks how a log code and a block index become a line with its text, colour and repaint flag.
 * The texts name their own block and position, so each expected value shows which cell was read.
 * Further tests cover the file name and device identity added to some lines, and the target names,
 * which come from the first block.
 */
#include "config/log_texts.h"

#include <gtest/gtest.h>

#include "platform/utf.h"

namespace varlo {
namespace {

LanguageTexts TwoBlocks() {
  LanguageTexts texts;
  texts.Resize(2);
  for (std::size_t b = 0; b < 2; ++b) {
    for (unsigned p = 1; p <= kTextPositionCount; ++p) {
      // Position 12 reads "en12" in block 0 and "中12" in block 1.
      texts.texts[p - 1][b] = *Utf8ToUtf16((b == 0 ? "en" : "中") + std::to_string(p));
    }
  }
  return texts;
}

struct CodeCase {
  unsigned code;
  const char* text;  // of block 1
  LogColor color;
};

class LogCodes : public ::testing::TestWithParam<CodeCase> {};

TEST_P(LogCodes, ShowTheirPositionInTheirColour) {
  const CodeCase& c = GetParam();
  // Both details go in with each code, but only code 3 shows the file name and only code 12 the
  // identity.
  const LogText line = LogTextFor(TwoBlocks(), 1, c.code, {"fw/main.bin", "id"});
  EXPECT_EQ(line.text, c.text);
  EXPECT_EQ(line.color, c.color);
}

// Codes 0 to 7 read positions 9 to 16. Code 8 has no text, so codes 9 and 10 follow on with 17 and
// 18. Code 12 has a fixed label that is the same for both blocks, and an unknown code gives an
// empty black line.
INSTANTIATE_TEST_SUITE_P(
    Config, LogCodes,
    ::testing::Values(CodeCase{0, "中9", LogColor::Red}, CodeCase{1, "中10", LogColor::Red},
                      CodeCase{2, "中11", LogColor::Red}, CodeCase{3, "中12 main.bin", LogColor::Black},
                      CodeCase{4, "中13", LogColor::Black}, CodeCase{5, "中14", LogColor::Black},
                      CodeCase{6, "中15", LogColor::Red}, CodeCase{7, "中16", LogColor::Red},
                      CodeCase{8, "", LogColor::Black}, CodeCase{9, "中17", LogColor::Red},
                      CodeCase{10, "中18", LogColor::Black}, CodeCase{11, "", LogColor::Black},
                      CodeCase{12, "设备ID：id", LogColor::Black}, CodeCase{13, "", LogColor::Black},
                      CodeCase{0xFFFFFFFF, "", LogColor::Black}),
    [](const auto& paramInfo) { return "Code" + std::to_string(paramInfo.param.code); });

TEST(LogTexts, OnlyDeviceChangesRepaint) {
  for (unsigned code = 0; code <= 13; ++code) {
    EXPECT_EQ(LogTextFor(TwoBlocks(), 0, code).repaintsWindow, code == 4 || code == 5) << code;
  }
}

TEST(LogTexts, ABlockThatDoesNotExistReadsAsTheFirst) {
  EXPECT_EQ(LogTextFor(TwoBlocks(), 7, LOG_UPGRADE_DONE).text, "en18");
}

TEST(LogTexts, FileNameIsTheLastPathComponent) {
  EXPECT_EQ(FileNameOfPath("C:\\fw\\main.bin"), "main.bin");
  EXPECT_EQ(FileNameOfPath("fw/main.bin"), "main.bin");
  EXPECT_EQ(FileNameOfPath("a/b\\c/d.bin"), "c/d.bin");  // the last backslash decides first
  EXPECT_EQ(FileNameOfPath("firmware"), "firmware");
  EXPECT_EQ(FileNameOfPath("dir/"), "");
  EXPECT_EQ(LogTextFor(TwoBlocks(), 0, LOG_FILE_LOADED, {"/x/image"}).text, "en12 image");
}

TEST(LogTexts, TheDeviceIdentityCannotBreakOrReorderTheLine) {
  // A right-to-left override, a line break and an escape sequence from the device.
  const std::string text = LogTextFor(TwoBlocks(), 0, LOG_DEVICE_ID, {"", "ab\xE2\x80\xAE" "cd\r\nef\x1B[2J"}).text;
  // The override's three bytes become one replacement character, and CR, LF and ESC one each;
  // "[2J" stays as plain text. The literals are split because "cd" and "ef" would otherwise be
  // read as part of the hex escapes.
  EXPECT_EQ(text, "设备ID：ab\xEF\xBF\xBD" "cd\xEF\xBF\xBD\xEF\xBF\xBD" "ef\xEF\xBF\xBD[2J");
}

TEST(LogTexts, TargetNamesComeFromTheFirstBlock) {
  const LanguageTexts texts = TwoBlocks();
  EXPECT_EQ(TargetName(texts, 0), "en19");
  EXPECT_EQ(TargetName(texts, 1), "en20");
  EXPECT_EQ(TargetName(texts, 2), "en21");
  EXPECT_EQ(TargetName(texts, 3), "en22");
  EXPECT_EQ(TargetName(texts, 4), "");
  EXPECT_EQ(TargetName(texts, -1), "");
  // Texts without a single block give an empty name too.
  EXPECT_EQ(TargetName(LanguageTexts{}, 0), "");
}

}  // namespace
}  // namespace varlo
