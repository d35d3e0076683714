// The program's standing with the system's restart manager: when the
// manager closes it for an update or a reboot, it is started again. The
// program keeps nothing to recover, so it asks for the restart alone.
#pragma once

#include <windows.h>

namespace varlo::win32 {

// Only the manager's own closing brings the program back: a program that
// crashed or hung mid-upgrade is left for the user to start, who sees the
// device's state first. It reads no command line, so it is started with none.
inline constexpr DWORD kRestartFlags = RESTART_NO_CRASH | RESTART_NO_HANG;

// True once the restart manager has the program's registration.
bool RegisterForSystemRestart();

}  // namespace varlo::win32
