#include "app/language_choice.h"

#include "config/languages.h"
#include "config/log_texts.h"
#include "platform/utf.h"

namespace varlo {

LanguageChoice ChooseLanguageBlock(const LanguageTexts& texts, const std::optional<std::string>& wantedId,
                                   std::uint16_t uiLanguage) {
  LanguageChoice choice;
  if (!wantedId) {
    choice.block = ResolveBlock(texts, ChooseStartLanguage(uiLanguage, texts));
    return choice;
  }
  choice.found = false;
  const auto wanted = Utf8ToUtf16(*wantedId);
  for (std::size_t i = 0; wanted && i < texts.blockIds.size() && i < texts.blockCount; ++i) {
    if (texts.blockIds[i] == *wanted) {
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
