/*
 * Checks that UTF-8 and UTF-16 convert both ways without loss and that malformed UTF-8 is refused.
 */
#include "platform/utf.h"

#include <gtest/gtest.h>

namespace varlo {
namespace {

TEST(Utf, RoundTripsAcrossPlanes) {
  const std::string text = "Varlo \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x94\x8C";
  const auto wide = Utf8ToUtf16(text);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->size(), 11U);  // the plug is a surrogate pair
  EXPECT_EQ(Utf16ToUtf8(*wide), text);
}

TEST(Utf, RejectsMalformedInputWhole) {
  // In turn: a cut-off sequence, an overlong form, a surrogate, a bad byte after good text, and a
  // value above U+10FFFF.
  for (const std::string bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "ok\xFF", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(IsValidUtf8(bad)) << bad;
    EXPECT_FALSE(Utf8ToUtf16(bad).has_value());
  }
  EXPECT_TRUE(IsValidUtf8(""));
}

}  // namespace
}  // namespace varlo
