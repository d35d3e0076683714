// The program's life: the dialog made from the shared set-up, run modally;
// the program ends when the dialog does.
#pragma once

#include <memory>

#include "app/config_lookup.h"
#include "app/front_end_setup.h"
#include "ui/qt/main_dialog.h"

namespace varlo::qt {

// The icon and the three pictures, each from the first Config folder that
// holds it.
DialogFiles FilesFrom(const ConfigLookup& lookup);

// The dialog made from the front-ends' shared set-up (device source, texts,
// UI language, Config folders). Make it after the application object.
std::unique_ptr<MainDialog> MakeMainDialog(FrontEndSetup setup = MakeFrontEndSetup());

// Runs the dialog modally and returns the program's exit code. When the
// dialog ends while an upgrade worker runs, the process ends here at once:
// the worker is not waited for and nothing it uses is torn down under it.
int RunMainDialog(MainDialog& dialog);

}  // namespace varlo::qt
