#include <sys/signalfd.h>

#include <csignal>
#include <iostream>

#include "emulator/serve_device.h"
#include "emulator/virtual_device_server.h"

namespace varlo {

const char* DevicesDirHelp() { return "Folder of the virtual devices (created with mode 0700)"; }

ServeEnd ServeVirtualDevice(ServedDevice& emulator, const VirtualDeviceOptions& device) {
  // Signals arrive through a descriptor, so the summary is written by the
  // loop itself and not from a handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);

  VirtualDeviceServer server(emulator, device);
  std::string error;
  if (!server.Start(error)) {
    std::cerr << "varlo-iap-emulator: " << error << "\n";
    return ServeEnd::NotStarted;
  }
  std::cout << server.socketPath() << std::endl;

  const auto reason = server.Run(signalFd);
  server.Unplug();
  return reason == VirtualDeviceServer::StopReason::Failed ? ServeEnd::Failed : ServeEnd::Ended;
}

}  // namespace varlo
