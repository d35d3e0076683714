/*
 * Picks the starting language block, by a named ID or else by the UI language, and turns block IDs
 * and target names into text for display. A named ID is converted to UTF-16 and compared in two
 * passes, the looser one running only when the exact one found nothing.
 */
#include "app/language_choice.h"

#include <algorithm>
#include <string_view>

#include "config/languages.h"
#include "config/log_texts.h"
#include "platform/utf.h"

namespace varlo {

namespace {

// Only A to Z change, so "Ä" and "ä" stay different.
char16_t FoldLatin(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool SameIgnoringLatinCase(std::u16string_view a, std::u16string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char16_t x, char16_t y) { return FoldLatin(x) == FoldLatin(y); });
}

}  // namespace

LanguageChoice ChooseLanguageBlock(const LanguageTexts& texts, const std::optional<std::string>& wantedId,
                                   std::uint16_t uiLanguage) {
  LanguageChoice choice;
  if (!wantedId) {
    choice.block = ResolveBlock(texts, ChooseStartLanguage(uiLanguage, texts));
    return choice;
  }
  choice.found = false;
  const auto wanted = Utf8ToUtf16(*wantedId);
  // An ID that cannot be converted counts as not found and leaves block at 0.
  if (!wanted) return choice;
  // The smaller of the two counts bounds both loops, so blockIds is not indexed past its end.
  const std::size_t blocks = std::min<std::size_t>(texts.blockIds.size(), texts.blockCount);
  for (std::size_t i = 0; i < blocks; ++i) {
    // There is no break, so a later duplicate overwrites an earlier one: with IDs A, B, A, asking
    // for A gives block 2. The loop below stops at its first match instead.
    if (texts.blockIds[i] == *wanted) {
      choice.block = i;
      choice.found = true;
    }
  }
  // People type "german" for the block "German": an exact ID wins, then one
  // that differs only in the case of its Latin letters.
  for (std::size_t i = 0; !choice.found && i < blocks; ++i) {
    if (SameIgnoringLatinCase(texts.blockIds[i], *wanted)) {
      choice.block = i;
      choice.found = true;
    }
  }
  return choice;
}

std::string KnownLanguageIds(const LanguageTexts& texts) {
  std::string known;
  for (const auto& id : texts.blockIds) known += (known.empty() ? "" : ", ") + Utf16ToUtf8(id);
  return known;
}

TargetNames TargetNamesOf(const LanguageTexts& texts) {
  TargetNames names;
  for (int t = 0; t < kTargetCount; ++t) names[static_cast<std::size_t>(t)] = TargetName(texts, t);
  return names;
}

}  // namespace varlo
