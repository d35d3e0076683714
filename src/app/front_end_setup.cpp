/*
 * Builds the bundle a window starts from: the device source comes first, its backend is then
 * wrapped for recording, and the texts, UI language and history path are filled in around it. One
 * notices object is shared by the options and the recording callback, so a recording message goes
 * to stderr and to the dialog's notices.
 */
#include "app/front_end_setup.h"

#include <iostream>
#include <utility>

#include "history/upgrade_history.h"
#include "app/window_recording.h"
#include "config/ui_language.h"
#include "platform/clock.h"

namespace varlo {

FrontEndSetup MakeFrontEndSetup(const std::string& deviceSpec, ConfigLookup lookup) {
  FrontEndSetup setup;
  setup.lookup = std::move(lookup);
  setup.source = MakeDeviceSource(deviceSpec);
  // The windows read no command line: the technician asks for a recording
  // through the environment.
  setup.options.notices = std::make_shared<WindowNotices>();
  // The backend is moved out and the result put back in the same slot, so code that reads
  // source->backend later gets whatever RecordWhenAsked returned.
  setup.source->backend = RecordWhenAsked(std::move(setup.source->backend), "Varlo_IAP", RealClock(),
                                          [notices = setup.options.notices](const std::string& message) {
                                            std::cerr << message << std::endl;
                                            notices->Say(message);
                                          });
  setup.texts = LoadStartupTexts(setup.lookup).loaded;
  setup.options.uiLanguage = UserUiLanguage();
  setup.options.keepAlive = setup.source;
  setup.options.historyPath = UserHistoryPath();
  return setup;
}

}  // namespace varlo
