/*
 * Keeps the per-language tables in step and reads them with bounds checks: Resize gives every
 * column the same length, and a bad index yields an empty text or block 0.
 */
#include "config/language_texts.h"

namespace varlo {

const std::u16string& LanguageTexts::Text(unsigned position, std::size_t block) const {
  static const std::u16string kEmpty;
  if (position < 1 || position > kTextPositionCount) return kEmpty;
  // Position 22 reads texts[21]; position 0 would wrap around here without the test above.
  const auto& column = texts[position - 1];
  return block < column.size() ? column[block] : kEmpty;
}

void LanguageTexts::Resize(std::uint32_t count) {
  blockCount = count;
  blockIds.assign(count, std::u16string());
  for (auto& column : texts) column.assign(count, std::u16string());
}

std::size_t ResolveBlock(const LanguageTexts& texts, int index) {
  if (index >= 0 && static_cast<std::uint32_t>(index) < texts.blockCount) {
    return static_cast<std::size_t>(index);
  }
  return 0;
}

}  // namespace varlo
