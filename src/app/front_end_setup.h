// What both windows are made from, found in one place: the Config folders,
// the texts read from Config.xml, the user's UI language and the device
// source. A front-end takes the files it shows (icon, pictures) from
// `lookup` as well.
#pragma once

#include <memory>
#include <string>

#include "app/config_lookup.h"
#include "app/device_source.h"
#include "app/dialog_model.h"

namespace varlo {

struct FrontEndSetup {
  ConfigLookup lookup;
  std::shared_ptr<DeviceSource> source;
  WindowTexts texts;  // the file's blocks, or the built-in English block and the reason
  // The user's UI language, and the source kept alive for the workers.
  DialogModelOptions options;
};

// `deviceSpec` as in device_source.h.
FrontEndSetup MakeFrontEndSetup(const std::string& deviceSpec = kDeviceAuto,
                                ConfigLookup lookup = ConfigLookup::Default());

}  // namespace varlo
