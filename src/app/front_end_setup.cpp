#include "app/front_end_setup.h"

#include <utility>

#include "app/upgrade_history.h"
#include "config/ui_language.h"

namespace varlo {

FrontEndSetup MakeFrontEndSetup(const std::string& deviceSpec, ConfigLookup lookup) {
  FrontEndSetup setup;
  setup.lookup = std::move(lookup);
  setup.source = MakeDeviceSource(deviceSpec);
  setup.texts = LoadStartupTexts(setup.lookup).loaded;
  setup.options.uiLanguage = UserUiLanguage();
  setup.options.keepAlive = setup.source;
  setup.options.historyPath = UserHistoryPath();
  return setup;
}

}  // namespace varlo
