// The emulator process's serving loop (serve_loop.h) with each system's
// server and stop: the POSIX socket server stopped by SIGTERM or SIGINT, the
// Windows pipe server stopped by Ctrl+C or the console closing.
#pragma once

#include <vector>

#include "emulator/device_emulator.h"
#include "emulator/virtual_device_options.h"

namespace varlo {

enum class ServeEnd {
  NotStarted,  // a device could not be offered; the reason went to stderr
  Ended,       // stopped, unplugged or done
  Failed,      // a serving loop broke down
};

// What --devices-dir names on this platform.
const char* DevicesDirHelp();

// One device the process offers: what answers, and under which name.
struct OfferedDevice {
  ServedDevice* device = nullptr;
  VirtualDeviceOptions options;
};

// Offers every device (each its own virtual device, served on its own
// thread when there are several), prints their paths on standard output, one
// a line, and serves until stopped or every device has ended by itself. A
// device that unplugs itself ends alone; the others go on.
ServeEnd ServeVirtualDevices(const std::vector<OfferedDevice>& devices);

// Makes the process's stop (SIGTERM or SIGINT; Ctrl+C, the console closing)
// wait for the serving loops; once per process, before any thread starts,
// for a caller that serves devices one after another. ServeVirtualDevices
// does it itself.
void PrepareStop();
// Whether the process was asked to stop.
bool StopRequested();

}  // namespace varlo
