#include "emulator/serve_device.h"

#include <sys/signalfd.h>

#include <csignal>

#include "emulator/posix/virtual_device_server.h"
#include "emulator/serve_loop.h"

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
  return ServeEach<VirtualDeviceServer>(devices, signalFd);
}

}  // namespace varlo
