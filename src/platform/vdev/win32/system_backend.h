// The backend the Windows programs use: the emulator's virtual devices and
// the system's HID interfaces as one list, as the POSIX programs see the
// sockets beside the hidraw nodes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/hid_backend.h"
#include "platform/vdev/vdev_backend.h"

namespace varlo {

std::unique_ptr<HidBackend> MakeSystemHidBackend(std::string devicesDir = DefaultVirtualDeviceDir());

// A virtual device's pipe taken apart: its devices prefix and the device's
// numbers; nothing for any other path.
struct VirtualDevicePipe {
  std::string devicesDir;
  VirtualDeviceId id;
};
std::optional<VirtualDevicePipe> ParseVirtualDevicePipe(const std::string& path);

// The path is in the system's pipe namespace (\\.\pipe\...).
bool IsPipePath(const std::string& path);

// The emulator offers the pipe now, whether an instance is free or busy
// with another host.
bool IsVirtualDeviceOffered(const std::string& path);

}  // namespace varlo
