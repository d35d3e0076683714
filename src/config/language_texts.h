// The language blocks read from Config.xml: one block of 22 texts per
// language, and the help address. Filled once at start-up, only read after.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varlo {

inline constexpr unsigned kTextPositionCount = 22;

// What each text position labels. Positions count from 1.
enum TextPosition : unsigned {
  kTextLanguageName = 1,   // entry of the language list, in the block's own language
  kTextWindowTitle = 2,
  kTextLoadFirmware = 3,   // button 1000
  kTextUpgrade = 4,        // button 1001
  kTextReplyProbe = 5,     // button 1002
  kTextStatusRestart = 6,  // button 1003
  kTextExit = 7,           // button 1006
  kTextCommandMode = 8,    // button 1005
  kTextFirstLogMessage = 9,
  kTextLastLogMessage = 18,
  kTextFirstTargetName = 19,  // read from the first block only
  kTextLastTargetName = 22,
};

struct LanguageTexts {
  std::uint32_t blockCount = 0;
  std::u16string helpUrl;
  // "ID" attribute of each block; empty when the attribute is missing.
  std::vector<std::u16string> blockIds;
  // texts[position - 1][block]: 22 parallel sequences of blockCount entries.
  std::array<std::vector<std::u16string>, kTextPositionCount> texts;

  // Entry of `position` (1..22) in `block`; the empty text when either names
  // nothing, so a reader never walks off the tables.
  const std::u16string& Text(unsigned position, std::size_t block) const;

  // Makes room for `count` blocks, every entry empty.
  void Resize(std::uint32_t count);
};

// The block a window index really refers to: `index` when it names a block,
// otherwise block 0 (a file with a single block leaves the default start
// index 1 dangling).
std::size_t ResolveBlock(const LanguageTexts& texts, int index);

}  // namespace varlo
