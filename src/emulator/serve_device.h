// The emulator process's serving loop, one per platform: the POSIX socket
// server stopped by SIGTERM or SIGINT, the Windows pipe server stopped by
// Ctrl+C or the console closing.
#pragma once

#include "emulator/device_emulator.h"
#include "emulator/virtual_device_options.h"

namespace varlo {

enum class ServeEnd {
  NotStarted,  // the device could not be offered; the reason went to stderr
  Ended,       // stopped, unplugged or done
  Failed,      // the serving loop broke down
};

// What --devices-dir names on this platform.
const char* DevicesDirHelp();

// Offers `emulator` as a virtual device, prints its path on standard output
// and serves until stopped.
ServeEnd ServeVirtualDevice(ServedDevice& emulator, const VirtualDeviceOptions& device);

}  // namespace varlo
