// Which language block is current: the starting choice from the user's UI
// language, the language list and the re-labelling of the window. The window
// toolkit stays behind LanguageView so all of this runs without a window.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "config/language_texts.h"

namespace varlo {

// Compared exactly with a block's "ID".
inline constexpr std::array<std::u16string_view, 13> LanguageNames{
    u"Arabic", u"Chinese",  u"Dutch",  u"English",    u"French",  u"German", u"Hindi",
    u"Italian", u"Japanese", u"Korean", u"Portuguese", u"Russian", u"Spanish"};

struct UiLanguageEntry {
  std::uint16_t langId;     // Windows LANGID: primary language and sub-language
  std::uint8_t nameIndex;   // into LanguageNames
};

// Every identifier stands in it once.
extern const std::array<UiLanguageEntry, 135> UiLanguageMap;

// The block ID preferred for a UI language; empty when the map lacks it.
std::u16string_view PreferredLanguageId(std::uint16_t uiLanguage);

// The starting block: the last block whose ID equals the preferred ID, else
// block 1. An index that names no block becomes 0.
int ChooseStartLanguage(std::uint16_t uiLanguage, const LanguageTexts& texts);

// Dialog control ids of the six buttons that carry language texts.
enum LanguageButton : int {
  kButtonLoadFirmware = 1000,
  kButtonUpgrade = 1001,
  kButtonReplyProbe = 1002,
  kButtonStatusRestart = 1003,
  kButtonCommandMode = 1005,
  kButtonExit = 1006,
};

struct ButtonText {
  LanguageButton button;
  unsigned position;
};

// In the order the captions are set.
inline constexpr std::array<ButtonText, 6> kButtonTexts{{
    {kButtonLoadFirmware, kTextLoadFirmware},
    {kButtonUpgrade, kTextUpgrade},
    {kButtonReplyProbe, kTextReplyProbe},
    {kButtonStatusRestart, kTextStatusRestart},
    {kButtonExit, kTextExit},
    {kButtonCommandMode, kTextCommandMode},
}};

// What the window offers to the language logic. Called on the window's
// thread only.
class LanguageView {
public:
  virtual ~LanguageView() = default;
  virtual void SetWindowTitle(std::u16string_view title) = 0;
  // A button the window does not have is passed over.
  virtual void SetButtonCaption(LanguageButton button, std::u16string_view caption) = 0;
  virtual void AddLanguageEntry(std::u16string_view name) = 0;
  virtual void SelectLanguageEntry(int index) = 0;
  // -1 when no entry is selected.
  virtual int SelectedLanguageEntry() const = 0;
};

// One entry per block (its own name), then selects `currentLanguage`.
void FillLanguageList(const LanguageTexts& texts, int currentLanguage, LanguageView& view);

// Title and the six button captions from the current block.
void ApplyLanguage(const LanguageTexts& texts, int currentLanguage, LanguageView& view);

// The language list's selection changed: the selected entry becomes current
// and the window is re-labelled. A selection that names no block changes
// nothing.
void ChooseLanguage(const LanguageTexts& texts, int& currentLanguage, LanguageView& view);

}  // namespace varlo
