// How the emulator process offers its device: the devices folder (on
// Windows, the pipe-name prefix), the device's name and identity, and when it
// ends by itself.
#pragma once

#include <functional>

#include "platform/clock.h"
#include "platform/vdev/vdev_backend.h"

namespace varlo {

struct VirtualDeviceOptions {
  std::string devicesDir = DefaultVirtualDeviceDir();
  VirtualDeviceId id = kDefaultVirtualDevice;
  bool exitAfterUpgrade = false;
  Millis exitGrace{2000};  // lets the host finish its last exchanges first
  // Called on the serving thread each time a host's connection has ended,
  // e.g. to record what that host left in the flash.
  std::function<void()> onConnectionEnded;
};

}  // namespace varlo
