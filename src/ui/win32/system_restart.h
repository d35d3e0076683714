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

// The system's registration call. Replaceable because not every system
// reports a registration back (wine does not), while what the program asks
// for can be checked anywhere.
using RestartRegistration = HRESULT(WINAPI*)(PCWSTR commandLine, DWORD flags);

// True once the restart manager has the program's registration.
bool RegisterForSystemRestart(RestartRegistration registration = ::RegisterApplicationRestart);

}  // namespace varlo::win32
