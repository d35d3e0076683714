/*
 * Picks the language block the window starts with and labels the window from the current block.
 * ChooseStartLanguage turns a Windows language identifier into a block ID by way of UiLanguageMap
 * and looks for the block that carries it. FillLanguageList offers the blocks in table order, so a
 * list index and a block index are the same number, which ChooseLanguage relies on when the
 * selection changes. The current index lives with the caller; nothing here keeps state of its own.
 */
#include "config/languages.h"

namespace varlo {

namespace {

// The values index LanguageNames, so both must keep the same order: kEnglish is 3 and
// LanguageNames[3] is "English". A name inserted in one place alone would shift the languages
// behind it.
enum NameIndex : std::uint8_t {
  kArabic, kChinese, kDutch, kEnglish, kFrench, kGerman, kHindi,
  kItalian, kJapanese, kKorean, kPortuguese, kRussian, kSpanish,
};

constexpr int kDefaultStartBlock = 1;

}  // namespace

// Languages without a block of their own go to English, except those whose
// speakers more likely read a neighbouring one (Belarusian and Tatar read
// Russian, Catalan and Galician Spanish, the Indian languages Hindi).
const std::array<UiLanguageEntry, 135> UiLanguageMap{{
    // Arabic
    {0x3C01, kArabic}, {0x0C01, kArabic}, {0x0801, kArabic}, {0x2C01, kArabic},
    {0x3401, kArabic}, {0x3001, kArabic}, {0x1001, kArabic}, {0x1801, kArabic},
    {0x2001, kArabic}, {0x4001, kArabic}, {0x0401, kArabic}, {0x2801, kArabic},
    {0x1C01, kArabic}, {0x3801, kArabic}, {0x2401, kArabic}, {0x1401, kArabic},
    // Chinese
    {0x0C04, kChinese}, {0x1404, kChinese}, {0x0804, kChinese}, {0x1004, kChinese},
    {0x0404, kChinese},
    // Dutch
    {0x0813, kDutch}, {0x0413, kDutch},
    // English
    {0x0436, kEnglish}, {0x041C, kEnglish}, {0x042B, kEnglish}, {0x082C, kEnglish},
    {0x042C, kEnglish}, {0x042D, kEnglish}, {0x0402, kEnglish}, {0x041A, kEnglish},
    {0x0405, kEnglish}, {0x0406, kEnglish}, {0x0465, kEnglish}, {0x0C09, kEnglish},
    {0x2809, kEnglish}, {0x1009, kEnglish}, {0x2409, kEnglish}, {0x1809, kEnglish},
    {0x2009, kEnglish}, {0x1409, kEnglish}, {0x3409, kEnglish}, {0x1C09, kEnglish},
    {0x2C09, kEnglish}, {0x0809, kEnglish}, {0x0409, kEnglish}, {0x3009, kEnglish},
    {0x0425, kEnglish}, {0x0438, kEnglish}, {0x0429, kEnglish}, {0x040B, kEnglish},
    {0x042F, kEnglish}, {0x0437, kEnglish}, {0x0408, kEnglish}, {0x040D, kEnglish},
    {0x040E, kEnglish}, {0x040F, kEnglish}, {0x0421, kEnglish}, {0x043F, kEnglish},
    {0x0440, kEnglish}, {0x0426, kEnglish}, {0x0427, kEnglish}, {0x083E, kEnglish},
    {0x043E, kEnglish}, {0x0450, kEnglish}, {0x0414, kEnglish}, {0x0814, kEnglish},
    {0x0415, kEnglish}, {0x0446, kEnglish}, {0x0418, kEnglish}, {0x0C1A, kEnglish},
    {0x081A, kEnglish}, {0x041B, kEnglish}, {0x0424, kEnglish}, {0x0441, kEnglish},
    {0x081D, kEnglish}, {0x041D, kEnglish}, {0x045A, kEnglish}, {0x041E, kEnglish},
    {0x041F, kEnglish}, {0x0422, kEnglish}, {0x0420, kEnglish}, {0x0843, kEnglish},
    {0x0443, kEnglish}, {0x042A, kEnglish},
    // French
    {0x080C, kFrench}, {0x0C0C, kFrench}, {0x040C, kFrench}, {0x140C, kFrench},
    {0x180C, kFrench}, {0x100C, kFrench},
    // German
    {0x0C07, kGerman}, {0x0407, kGerman}, {0x1407, kGerman}, {0x1007, kGerman},
    {0x0807, kGerman},
    // Hindi
    {0x0447, kHindi}, {0x0439, kHindi}, {0x044B, kHindi}, {0x0457, kHindi},
    {0x044E, kHindi}, {0x044F, kHindi}, {0x0449, kHindi}, {0x044A, kHindi},
    // Italian
    {0x0410, kItalian}, {0x0810, kItalian},
    // Japanese, Korean
    {0x0411, kJapanese}, {0x0412, kKorean},
    // Portuguese
    {0x0416, kPortuguese}, {0x0816, kPortuguese},
    // Russian
    {0x0423, kRussian}, {0x0419, kRussian}, {0x0444, kRussian},
    // Spanish
    {0x0403, kSpanish}, {0x0456, kSpanish}, {0x2C0A, kSpanish}, {0x400A, kSpanish},
    {0x340A, kSpanish}, {0x240A, kSpanish}, {0x140A, kSpanish}, {0x1C0A, kSpanish},
    {0x300A, kSpanish}, {0x440A, kSpanish}, {0x100A, kSpanish}, {0x480A, kSpanish},
    {0x080A, kSpanish}, {0x4C0A, kSpanish}, {0x180A, kSpanish}, {0x3C0A, kSpanish},
    {0x280A, kSpanish}, {0x500A, kSpanish}, {0x040A, kSpanish}, {0x0C0A, kSpanish},
    {0x380A, kSpanish}, {0x200A, kSpanish},
}};

// Searches by the exact identifier, sub-language included: 0x0407 is found in the German group and
// gives "German", while an identifier that is not listed is not reduced to its primary language.
std::u16string_view PreferredLanguageId(std::uint16_t uiLanguage) {
  for (const UiLanguageEntry& entry : UiLanguageMap) {
    if (entry.langId == uiLanguage) return LanguageNames[entry.nameIndex];
  }
  return {};
}

int ChooseStartLanguage(std::uint16_t uiLanguage, const LanguageTexts& texts) {
  const std::u16string_view preferred = PreferredLanguageId(uiLanguage);
  int result = kDefaultStartBlock;
  // No early exit: of several blocks with the preferred ID the last one wins.
  for (std::uint32_t i = 0; i < texts.blockCount && i < texts.blockIds.size(); ++i) {
    // With the IDs English, German, English and a preferred English, result becomes 0 and then 2.
    if (texts.blockIds[i] == preferred) result = static_cast<int>(i);
  }
  // The default 1 may lie past the end: with a single block it becomes 0 here.
  return static_cast<int>(ResolveBlock(texts, result));
}

// Entries are only added, so the list has to be empty beforehand for its indexes to match the
// blocks. currentLanguage goes to the view unresolved, so pass an index that names a block.
void FillLanguageList(const LanguageTexts& texts, int currentLanguage, LanguageView& view) {
  for (std::uint32_t i = 0; i < texts.blockCount; ++i) {
    view.AddLanguageEntry(texts.Text(kTextLanguageName, i));
  }
  view.SelectLanguageEntry(currentLanguage);
}

// The index is resolved once, so the title and all captions come from the same block even when
// currentLanguage names none.
void ApplyLanguage(const LanguageTexts& texts, int currentLanguage, LanguageView& view) {
  const std::size_t block = ResolveBlock(texts, currentLanguage);
  view.SetWindowTitle(texts.Text(kTextWindowTitle, block));
  for (const ButtonText& button : kButtonTexts) {
    view.SetButtonCaption(button.button, texts.Text(button.position, block));
  }
}

void ChooseLanguage(const LanguageTexts& texts, int& currentLanguage, LanguageView& view) {
  const int selected = view.SelectedLanguageEntry();
  // Tested before the assignment, so that -1 for no selection never reaches currentLanguage. The
  // sign is checked first because the cast would turn -1 into a huge unsigned number.
  if (selected < 0 || static_cast<std::uint32_t>(selected) >= texts.blockCount) return;
  currentLanguage = selected;
  ApplyLanguage(texts, currentLanguage, view);
}

}  // namespace varlo
