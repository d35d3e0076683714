// The starting language block: the one a user named by its "ID", or the one
// the UI language picks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/language_texts.h"
#include "upgrade/maintenance.h"

namespace varlo {

struct LanguageChoice {
  std::size_t block = 0;
  bool found = true;  // false: `wantedId` names no block; `block` is then 0
};

// With `wantedId`: the last block with exactly that ID (as the automatic
// choice takes the last). Without: ChooseStartLanguage for `uiLanguage`.
LanguageChoice ChooseLanguageBlock(const LanguageTexts& texts, const std::optional<std::string>& wantedId,
                                   std::uint16_t uiLanguage);

// The targets' names as every front-end shows them and its log lines start
// (TargetName of each target index).
TargetNames TargetNamesOf(const LanguageTexts& texts);

// The blocks' IDs, comma-separated, for a message naming the known ones.
std::string KnownLanguageIds(const LanguageTexts& texts);

}  // namespace varlo
