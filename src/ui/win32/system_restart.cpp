#include "ui/win32/system_restart.h"

namespace varlo::win32 {

bool RegisterForSystemRestart() { return SUCCEEDED(RegisterApplicationRestart(nullptr, kRestartFlags)); }

}  // namespace varlo::win32
