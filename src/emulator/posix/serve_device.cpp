#include "emulator/serve_device.h"

#include <sys/signalfd.h>

#include <pthread.h>

#include <csignal>

#include "emulator/posix/virtual_device_server.h"
#include "emulator/serve_loop.h"

namespace varlo {

const char* DevicesDirHelp() { return "Folder of the virtual devices (created with mode 0700)"; }

namespace {

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

// Signals arrive through a descriptor, so the summary is written by the
// loop itself and not from a handler. Nobody reads it: a pending signal
// keeps it readable for every serving thread at once. One for the process,
// however many times its devices are offered.
int StopFd() {
  static const int fd = [] {
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signalfd(-1, &signals, SFD_CLOEXEC);
  }();
  return fd;
}

}  // namespace

void PrepareStop() { StopFd(); }

bool StopRequested() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

ServeEnd ServeVirtualDevices(const std::vector<OfferedDevice>& devices) {
  return ServeEach<VirtualDeviceServer>(devices, StopFd());
}

}  // namespace varlo
