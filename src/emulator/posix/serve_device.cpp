#include <sys/signalfd.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <thread>

#include "emulator/serve_device.h"
#include "emulator/posix/virtual_device_server.h"

namespace varlo {

const char* DevicesDirHelp() { return "Folder of the virtual devices (created with mode 0700)"; }

ServeEnd ServeVirtualDevices(const std::vector<OfferedDevice>& devices) {
  // Signals arrive through a descriptor, so the summary is written by the
  // loop itself and not from a handler. Nobody reads it: a pending signal
  // keeps it readable for every serving thread at once.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);

  std::vector<std::unique_ptr<VirtualDeviceServer>> servers;
  for (const OfferedDevice& device : devices) {
    auto server = std::make_unique<VirtualDeviceServer>(*device.device, device.options);
    std::string error;
    if (!server->Start(error)) {
      std::cerr << "varlo-iap-emulator: " << error << "\n";
      return ServeEnd::NotStarted;  // the servers started so far unplug on the way out
    }
    servers.push_back(std::move(server));
  }
  for (const auto& server : servers) std::cout << server->socketPath() << '\n';
  std::cout << std::flush;

  std::vector<VirtualDeviceServer::StopReason> reasons(servers.size(), VirtualDeviceServer::StopReason::Stopped);
  const auto serve = [&](std::size_t i) {
    reasons[i] = servers[i]->Run(signalFd);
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
    if (reason == VirtualDeviceServer::StopReason::Failed) return ServeEnd::Failed;
  return ServeEnd::Ended;
}

}  // namespace varlo
