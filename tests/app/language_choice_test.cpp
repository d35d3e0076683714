/*
 * Checks which language block is chosen: by a given id first, and without one by the UI language.
 * Blocks builds texts that carry only ids, and the tests compare the chosen block's zero-based
 * index.
 */
#include "app/language_choice.h"

#include <gtest/gtest.h>

namespace varlo {
namespace {

LanguageTexts Blocks(std::initializer_list<std::u16string> ids) {
  LanguageTexts texts;
  texts.Resize(static_cast<std::uint32_t>(ids.size()));
  // Replaces whatever Resize left in blockIds, so block n carries the n-th id given.
  texts.blockIds.assign(ids.begin(), ids.end());
  return texts;
}

TEST(LanguageChoice, ANamedIdTakesItsLastBlockAndAnUnknownOneIsRefused) {
  const LanguageTexts texts = Blocks({u"English", u"German", u"English"});
  // Blocks 0 and 2 share this id and the later wins; the German UI language 0x0407 has no say once
  // an id is given.
  EXPECT_EQ(ChooseLanguageBlock(texts, std::string("English"), 0x0407).block, 2U);
  EXPECT_EQ(ChooseLanguageBlock(texts, std::string("German"), 0x0409).block, 1U);
  const LanguageChoice unknown = ChooseLanguageBlock(texts, std::string("Klingon"), 0x0409);
  EXPECT_FALSE(unknown.found);
  EXPECT_EQ(KnownLanguageIds(texts), "English, German, English");
}

TEST(LanguageChoice, AnIdMatchesWhateverTheCaseOfItsLatinLettersButAnExactOneWins) {
  const LanguageTexts texts = Blocks({u"English", u"German", u"GERMAN", u"中文"});
  // Blocks 1 and 2 both match when case is ignored, and here the earlier one is taken.
  EXPECT_EQ(ChooseLanguageBlock(texts, std::string("german"), 0x0409).block, 1U);
  EXPECT_EQ(ChooseLanguageBlock(texts, std::string("ENGLISH"), 0x0407).block, 0U);
  EXPECT_EQ(ChooseLanguageBlock(texts, std::string("GERMAN"), 0x0409).block, 2U);
  EXPECT_EQ(ChooseLanguageBlock(texts, std::string("中文"), 0x0409).block, 3U);
  // The whole id must match: neither a shorter nor a longer text counts.
  EXPECT_FALSE(ChooseLanguageBlock(texts, std::string("germa"), 0x0409).found);
  EXPECT_FALSE(ChooseLanguageBlock(texts, std::string("germans"), 0x0409).found);
}

TEST(LanguageChoice, WithoutAnIdTheUiLanguageChooses) {
  const LanguageTexts texts = Blocks({u"Chinese", u"English", u"German"});
  EXPECT_EQ(ChooseLanguageBlock(texts, std::nullopt, 0x0804).block, 0U);
  EXPECT_EQ(ChooseLanguageBlock(texts, std::nullopt, 0x0407).block, 2U);
  EXPECT_EQ(ChooseLanguageBlock(texts, std::nullopt, 0x0411).block, 1U);  // no Japanese block: the second
  EXPECT_TRUE(ChooseLanguageBlock(texts, std::nullopt, 0x0411).found);
}

}  // namespace
}  // namespace varlo
