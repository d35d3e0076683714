/*
 * Requests the restart; any HRESULT success code counts as registered.
 */
#include "ui/win32/system_restart.h"

namespace varlo::win32 {

bool RegisterForSystemRestart(RestartRegistration registration) {
  return SUCCEEDED(registration(nullptr, kRestartFlags));
}

}  // namespace varlo::win32
