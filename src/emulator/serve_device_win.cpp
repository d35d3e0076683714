#include <windows.h>

#include <iostream>

#include "emulator/serve_device.h"
#include "emulator/virtual_device_server_win.h"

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

ServeEnd ServeVirtualDevice(ServedDevice& emulator, const VirtualDeviceOptions& device) {
  g_stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_stopEvent) ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE);

  PipeDeviceServer server(emulator, device);
  std::string error;
  if (!server.Start(error)) {
    std::cerr << "varlo-iap-emulator: " << error << "\n";
    return ServeEnd::NotStarted;
  }
  std::cout << server.pipePath() << std::endl;

  const auto reason = server.Run(g_stopEvent);
  server.Unplug();
  return reason == PipeDeviceServer::StopReason::Failed ? ServeEnd::Failed : ServeEnd::Ended;
}

}  // namespace varlo
