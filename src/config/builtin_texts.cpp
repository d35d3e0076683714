#include "config/config_loader.h"

namespace varlo {

namespace {

// Kept equal to the English block of Config/Config.xml (a test compares
// them), so a window without a usable file reads as the shipped one does.
constexpr std::u16string_view kEnglish[kTextPositionCount] = {
    u"English",
    u"Varlo_IAP",
    u"Open file",
    u"Upgrade",
    u"Probe",
    u"Status",
    u"Exit",
    u"Command",
    u"Cannot open the firmware file.",
    u"The firmware file is larger than 1 MiB.",
    u"Reading the firmware file failed.",
    u"Firmware file loaded:",
    u"Device connected.",
    u"Device removed.",
    u"No device connected. Upgrade refused.",
    u"No firmware file loaded. Upgrade refused.",
    u"Upgrade failed.",
    u"Upgrade complete.",
    u"Control panel",
    u"Master",
    u"Roll",
    u"Yaw",
};

}  // namespace

LanguageTexts BuiltInEnglishTexts() {
  LanguageTexts texts;
  texts.Resize(1);
  texts.blockIds[0] = u"English";
  for (unsigned position = 1; position <= kTextPositionCount; ++position) {
    texts.texts[position - 1][0] = std::u16string(kEnglish[position - 1]);
  }
  return texts;
}

}  // namespace varlo
