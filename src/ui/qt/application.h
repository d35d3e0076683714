// The program's life: the dialog made from the Config folder and a device
// source, run modally; the program ends when the dialog does.
#pragma once

#include <memory>

#include "app/config_lookup.h"
#include "app/device_source.h"
#include "ui/qt/main_dialog.h"

namespace varlo::qt {

// The icon and the three pictures, each from the first Config folder that
// holds it.
DialogFiles FilesFrom(const ConfigLookup& lookup);

// The dialog over `source`, with the texts of the Config folder and the
// user's UI language. Make it after the application object.
std::unique_ptr<MainDialog> MakeMainDialog(std::shared_ptr<DeviceSource> source,
                                           const ConfigLookup& lookup = ConfigLookup::Default());

// Runs the dialog modally and returns the program's exit code. When the
// dialog ends while an upgrade worker runs, the process ends here at once:
// the worker is not waited for and nothing it uses is torn down under it.
int RunMainDialog(MainDialog& dialog);

}  // namespace varlo::qt
