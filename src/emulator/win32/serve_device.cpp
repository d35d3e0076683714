#include <windows.h>

#include <iostream>
#include <memory>
#include <thread>

#include "emulator/serve_device.h"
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

ServeEnd ServeVirtualDevices(const std::vector<OfferedDevice>& devices) {
  // Manual reset: once set, every serving thread sees it.
  g_stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_stopEvent) ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE);

  std::vector<std::unique_ptr<PipeDeviceServer>> servers;
  for (const OfferedDevice& device : devices) {
    auto server = std::make_unique<PipeDeviceServer>(*device.device, device.options);
    std::string error;
    if (!server->Start(error)) {
      std::cerr << "varlo-iap-emulator: " << error << "\n";
      return ServeEnd::NotStarted;
    }
    servers.push_back(std::move(server));
  }
  for (const auto& server : servers) std::cout << server->pipePath() << '\n';
  std::cout << std::flush;

  std::vector<PipeDeviceServer::StopReason> reasons(servers.size(), PipeDeviceServer::StopReason::Stopped);
  const auto serve = [&](std::size_t i) {
    reasons[i] = servers[i]->Run(g_stopEvent);
    servers[i]->Unplug();
  };
  if (servers.size() == 1) {
    serve(0);
  } else {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < servers.size(); ++i) threads.emplace_back(serve, i);
    for (auto& thread : threads) thread.join();
  }
  for (const auto reason : reasons)
    if (reason == PipeDeviceServer::StopReason::Failed) return ServeEnd::Failed;
  return ServeEnd::Ended;
}

}  // namespace varlo
