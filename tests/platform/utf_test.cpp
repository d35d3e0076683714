/*
 * Tests strict conversion between UTF-8 and UTF-16, which refuses malformed text outright, and two
 * cleaners that put U+FFFD in its place instead. DisplayText also replaces control and direction
 * characters, which ValidUtf8 leaves alone.
 */
#include "platform/utf.h"

#include "platform/display_text.h"

#include <gtest/gtest.h>

namespace varlo {
namespace {

TEST(Utf, RoundTripsAcrossPlanes) {
  const std::string text = "Varlo \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x94\x8C";
  const auto wide = Utf8ToUtf16(text);
  ASSERT_TRUE(wide.has_value());
  // Six units for the name and its space, two Chinese characters, another space and two surrogates
  // make 11.
  EXPECT_EQ(wide->size(), 11U);  // the plug is a surrogate pair
  EXPECT_EQ(Utf16ToUtf8(*wide), text);
}

TEST(Utf, RejectsMalformedInputWhole) {
  // A lead byte on its own, an overlong slash, an encoded surrogate, a stray byte after good text,
  // and U+110000, just past the last code point.
  for (const std::string bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "ok\xFF", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(IsValidUtf8(bad)) << bad;
    EXPECT_FALSE(Utf8ToUtf16(bad).has_value());
  }
  EXPECT_TRUE(IsValidUtf8(""));
}

struct ShownCase {
  const char* name;
  std::string in;
  std::string shown;
};

class Shown : public ::testing::TestWithParam<ShownCase> {};

// U+FFFD as UTF-8.
#define REPL "\xEF\xBF\xBD"

TEST_P(Shown, StandsInForWhatMustNotReachADisplay) {
  const std::string out = DisplayText(GetParam().in);
  EXPECT_EQ(out, GetParam().shown);
  EXPECT_TRUE(IsValidUtf8(out));
}

// Each malformed byte gets its own mark, a barred but well-formed character one for its whole
// sequence. Literals are split where a following b or c would extend the hex escape.
INSTANTIATE_TEST_SUITE_P(
    DisplayText, Shown,
    ::testing::Values(
        ShownCase{"Plain", "Varlo \xE4\xB8\xAD \xF0\x9F\x94\x8C", "Varlo \xE4\xB8\xAD \xF0\x9F\x94\x8C"},
        ShownCase{"C0AndDel", std::string("a\0b\tc\x1B\x7F", 7), "a" REPL "b" REPL "c" REPL REPL},
        ShownCase{"LineBreaks", "a\r\nb\xE2\x80\xA8" "c\xE2\x80\xA9", "a" REPL REPL "b" REPL "c" REPL},
        ShownCase{"C1", "a\xC2\x85" "b\xC2\x9B" "c", "a" REPL "b" REPL "c"},
        ShownCase{"BidiOverride", "x\xE2\x80\xAEgpj.exe", "x" REPL "gpj.exe"},
        ShownCase{"BidiIsolateAndMark", "\xE2\x81\xA6" "a\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C", REPL "a" REPL REPL REPL},
        ShownCase{"NotUtf8", "ok\xFF\xC3", "ok" REPL REPL},
        ShownCase{"Overlong", "\xC0\xAF", REPL REPL}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ValidUtf8, ReplacesOnlyWhatIsNotUtf8) {
  EXPECT_EQ(ValidUtf8("a\nb\xE2\x80\xAE"), "a\nb\xE2\x80\xAE");  // controls are the escaper's
  EXPECT_EQ(ValidUtf8("fw\xFF.bin"), "fw" REPL ".bin");
  EXPECT_EQ(ValidUtf8("\xE4\xB8"), REPL REPL);  // cut short
}

}  // namespace
}  // namespace varlo
