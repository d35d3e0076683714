#include "emulator/serve_device.h"

#include <windows.h>

#include "emulator/serve_loop.h"
#include "emulator/win32/virtual_device_server.h"

namespace varlo {

namespace {

HANDLE g_stopEvent = nullptr;

// Runs on a thread of the system's: it only sets the event, so the summary
// is written by the serving loop itself.
BOOL WINAPI OnConsoleControl(DWORD) {
  ::SetEvent(g_stopEvent);
  return TRUE;
}

}  // namespace

const char* DevicesDirHelp() { return "Pipe-name prefix of the virtual devices (\\\\.\\pipe\\...)"; }

namespace {

// Manual reset: once set, every serving thread sees it. One for the
// process, however many times its devices are offered.
HANDLE StopEvent() {
  static const HANDLE event = [] {
    g_stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (g_stopEvent) ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
    return g_stopEvent;
  }();
  return event;
}

}  // namespace

void PrepareStop() { StopEvent(); }

bool StopRequested() {
  const HANDLE event = StopEvent();
  return event && ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

ServeEnd ServeVirtualDevices(const std::vector<OfferedDevice>& devices) {
  return ServeEach<PipeDeviceServer>(devices, StopEvent());
}

}  // namespace varlo
