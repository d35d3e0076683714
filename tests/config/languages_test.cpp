/*
 * Checks how a Windows UI language identifier picks the block to start with, and how the language
 * list and the chosen block reach the window. The identifier map is compared with a separately
 * written group table in both directions. ChooseStartLanguage then runs over a table of made-up
 * block lists, which pin down its matching and fallback rules. The window tests record calls in a
 * fake view, using texts that spell out their own block and position, so a wrong index shows in
 * the failure message.
 */
#include "config/languages.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varlo {
namespace {

LanguageTexts WithIds(const std::vector<std::u16string>& ids) {
  LanguageTexts texts;
  texts.Resize(static_cast<std::uint32_t>(ids.size()));
  for (std::size_t b = 0; b < ids.size(); ++b) {
    texts.blockIds[b] = ids[b];
    for (unsigned p = 1; p <= kTextPositionCount; ++p) {
      // Block 1, position 3 reads "b1pC": the digit is the block, and the letter counts positions
      // from A. One digit is enough for up to ten blocks. The casts are needed because the sums
      // are wider than char16_t.
      texts.texts[p - 1][b] = u"b" + std::u16string(1, static_cast<char16_t>(u'0' + b)) + u"p" +
                              std::u16string(1, static_cast<char16_t>(u'A' + p - 1));
    }
  }
  return texts;
}

// The groups of the UI language table, as the product documents them.
const std::map<std::u16string, std::vector<std::uint16_t>> kGroups = {
    {u"Arabic", {0x3C01, 0x0C01, 0x0801, 0x2C01, 0x3401, 0x3001, 0x1001, 0x1801, 0x2001, 0x4001, 0x0401,
                 0x2801, 0x1C01, 0x3801, 0x2401, 0x1401}},
    {u"Chinese", {0x0C04, 0x1404, 0x0804, 0x1004, 0x0404}},
    {u"Dutch", {0x0813, 0x0413}},
    {u"English", {0x0436, 0x041C, 0x042B, 0x082C, 0x042C, 0x042D, 0x0402, 0x041A, 0x0405, 0x0406, 0x0465,
                  0x0C09, 0x2809, 0x1009, 0x2409, 0x1809, 0x2009, 0x1409, 0x3409, 0x1C09, 0x2C09, 0x0809,
                  0x0409, 0x3009, 0x0425, 0x0438, 0x0429, 0x040B, 0x042F, 0x0437, 0x0408, 0x040D, 0x040E,
                  0x040F, 0x0421, 0x043F, 0x0440, 0x0426, 0x0427, 0x083E, 0x043E, 0x0450, 0x0414, 0x0814,
                  0x0415, 0x0446, 0x0418, 0x0C1A, 0x081A, 0x041B, 0x0424, 0x0441, 0x081D, 0x041D, 0x045A,
                  0x041E, 0x041F, 0x0422, 0x0420, 0x0843, 0x0443, 0x042A}},
    {u"French", {0x080C, 0x0C0C, 0x040C, 0x140C, 0x180C, 0x100C}},
    {u"German", {0x0C07, 0x0407, 0x1407, 0x1007, 0x0807}},
    {u"Hindi", {0x0447, 0x0439, 0x044B, 0x0457, 0x044E, 0x044F, 0x0449, 0x044A}},
    {u"Italian", {0x0410, 0x0810}},
    {u"Japanese", {0x0411}},
    {u"Korean", {0x0412}},
    {u"Portuguese", {0x0416, 0x0816}},
    {u"Russian", {0x0423, 0x0419, 0x0444}},
    {u"Spanish", {0x0403, 0x0456, 0x2C0A, 0x400A, 0x340A, 0x240A, 0x140A, 0x1C0A, 0x300A, 0x440A, 0x100A,
                  0x480A, 0x080A, 0x4C0A, 0x180A, 0x3C0A, 0x280A, 0x500A, 0x040A, 0x0C0A, 0x380A, 0x200A}},
};

TEST(UiLanguageMap, MatchesTheDocumentedGroups) {
  std::size_t documented = 0;
  for (const auto& [name, ids] : kGroups) {
    documented += ids.size();
    for (std::uint16_t id : ids) {
      EXPECT_EQ(PreferredLanguageId(id), name) << std::hex << id;
    }
  }
  // Guards the group table itself, so an identifier dropped from it by accident is noticed.
  EXPECT_EQ(documented, 135U);

  std::set<std::uint16_t> seen;
  std::map<std::u16string_view, std::size_t> perName;
  // Now the other direction. The loop above would miss entries the map has beyond the documented
  // ones; with no identifier listed twice and equal counts per name, there can be none.
  for (const UiLanguageEntry& entry : UiLanguageMap) {
    EXPECT_TRUE(seen.insert(entry.langId).second) << "twice: " << std::hex << entry.langId;
    // ASSERT rather than EXPECT, because the next line uses the index to read the array.
    ASSERT_LT(entry.nameIndex, LanguageNames.size());
    ++perName[LanguageNames[entry.nameIndex]];
  }
  for (const auto& [name, ids] : kGroups) EXPECT_EQ(perName[name], ids.size());
}

// The map stores indexes into this list, so moving a name would hand its identifiers to another
// language.
TEST(LanguageNames, InTheirFixedOrder) {
  const std::vector<std::u16string_view> expected{u"Arabic",  u"Chinese",    u"Dutch",   u"English", u"French",
                                                  u"German",  u"Hindi",      u"Italian", u"Japanese", u"Korean",
                                                  u"Portuguese", u"Russian", u"Spanish"};
  EXPECT_EQ(std::vector<std::u16string_view>(LanguageNames.begin(), LanguageNames.end()), expected);
}

struct StartCase {
  std::string name;
  std::uint16_t uiLanguage;
  std::vector<std::u16string> ids;
  // Block index counted from 0.
  int expected;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartLanguage : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartLanguage, Chooses) {
  const StartCase& c = GetParam();
  EXPECT_EQ(ChooseStartLanguage(c.uiLanguage, WithIds(c.ids)), c.expected);
}

// Block 1 is also where an unmatched language starts, so the Chinese and German cases, which
// expect 0 and 2, are the ones that show a real match.
const std::vector<std::u16string> kThree{u"Chinese", u"English", u"German"};

// Identifiers are compared exactly, letter case and blanks included, and the last match wins.
// Without a match the second block is used, or block 0 when there are fewer than two. An unknown
// language has an empty name, which can itself match: for 0x1234 the IDs "", English, "", German
// match at 0 and 2, so the result is 2.
INSTANTIATE_TEST_SUITE_P(
    Config, StartLanguage,
    ::testing::Values(
        StartCase{"UsEnglish", 0x0409, kThree, 1}, StartCase{"SimplifiedChinese", 0x0804, kThree, 0},
        StartCase{"AustrianGerman", 0x0C07, kThree, 2},
        StartCase{"GreekReadsEnglish", 0x0408, {u"German", u"Chinese", u"English"}, 2},
        StartCase{"BelarusianReadsRussian", 0x0423, {u"English", u"Chinese", u"Russian"}, 2},
        StartCase{"CatalanReadsSpanish", 0x0403, {u"English", u"Spanish", u"Chinese"}, 1},
        StartCase{"TamilReadsHindi", 0x0449, {u"Hindi", u"English", u"Chinese"}, 0},
        StartCase{"UnknownKeepsTheSecondBlock", 0x1234, {u"English", u"Chinese", u"German"}, 1},
        StartCase{"UnknownWhateverTheFirst", 0x0000, {u"Chinese", u"English"}, 1},
        StartCase{"UnknownMatchesTheLastEmptyId", 0x1234, {u"", u"English", u"", u"German"}, 2},
        StartCase{"LastOfTwoMatchesWins", 0x0809, {u"English", u"Chinese", u"English", u"German"}, 2},
        StartCase{"LetterCaseMatters", 0x0409, {u"Chinese", u"German", u"english"}, 1},
        StartCase{"BlanksMatter", 0x0409, {u"Chinese", u"German", u" English"}, 1},
        StartCase{"SingleBlockFallsBackToIt", 0x0804, {u"English"}, 0},
        StartCase{"NoBlockAtAll", 0x0409, {}, 0}),
    [](const auto& paramInfo) { return paramInfo.param.name; });

// Records what the language logic asks of the window.
class FakeView : public LanguageView {
public:
  // Title and captions share one list so that their order relative to each other can be checked.
  // The texts are copied, as a string_view does not own its characters.
  std::vector<std::pair<int, std::u16string>> calls;  // 0: title, else button id
  std::vector<std::u16string> entries;
  // Both the result of SelectLanguageEntry and the answer of SelectedLanguageEntry, so a test can
  // set it to act as the user picking an entry. -1 means no selection.
  int selected = -1;

  void SetWindowTitle(std::u16string_view title) override { calls.emplace_back(0, title); }
  void SetButtonCaption(LanguageButton button, std::u16string_view caption) override {
    calls.emplace_back(static_cast<int>(button), caption);
  }
  void AddLanguageEntry(std::u16string_view name) override { entries.emplace_back(name); }
  void SelectLanguageEntry(int index) override { selected = index; }
  int SelectedLanguageEntry() const override { return selected; }
};

TEST(LanguageView, ListHoldsEachBlocksOwnNameAndSelectsTheCurrent) {
  const LanguageTexts texts = WithIds({u"English", u"Chinese", u"German"});
  FakeView view;
  FillLanguageList(texts, 2, view);
  // Each entry is position 1 of its own block, not of the current one.
  EXPECT_EQ(view.entries, (std::vector<std::u16string>{u"b0pA", u"b1pA", u"b2pA"}));
  EXPECT_EQ(view.selected, 2);
}

TEST(LanguageView, ApplySetsTitleThenTheSixButtonsInOrder) {
  const LanguageTexts texts = WithIds({u"English", u"Chinese"});
  FakeView view;
  ApplyLanguage(texts, 1, view);
  // The title is position 2 and the buttons take positions 3 to 8. The identifiers do not rise
  // steadily: 1006 comes before 1005, so captions must follow this order and not the numbers.
  const std::vector<std::pair<int, std::u16string>> expected{
      {0, u"b1pB"},    {1000, u"b1pC"}, {1001, u"b1pD"}, {1002, u"b1pE"},
      {1003, u"b1pF"}, {1006, u"b1pG"}, {1005, u"b1pH"}};
  EXPECT_EQ(view.calls, expected);

  view.calls.clear();
  ApplyLanguage(WithIds({u"English"}), 1, view);  // names no block: block 0
  ASSERT_FALSE(view.calls.empty());
  EXPECT_EQ(view.calls[0].second, u"b0pB");
}

TEST(LanguageView, PickingAnEntryRelabelsFromThatBlockOnly) {
  const LanguageTexts texts = WithIds({u"English", u"Chinese", u"German"});
  FakeView view;
  int current = 0;
  FillLanguageList(texts, current, view);
  // Drops whatever filling the list recorded, so the count below covers ChooseLanguage alone.
  view.calls.clear();

  view.selected = 2;
  ChooseLanguage(texts, current, view);
  // The caller's variable is updated along with the window.
  EXPECT_EQ(current, 2);
  // The title and six buttons.
  ASSERT_EQ(view.calls.size(), 7U);
  EXPECT_EQ(view.calls.front(), (std::pair<int, std::u16string>{0, u"b2pB"}));
  EXPECT_EQ(view.calls.back(), (std::pair<int, std::u16string>{1005, u"b2pH"}));
  EXPECT_EQ(view.entries.size(), 3U);  // the list itself keeps its entries

  view.calls.clear();
  view.selected = -1;  // nothing selected: nothing changes
  ChooseLanguage(texts, current, view);
  EXPECT_EQ(current, 2);
  EXPECT_TRUE(view.calls.empty());
}

}  // namespace
}  // namespace varlo
