// The system's side of a device source, one source file per platform: the
// backends behind "auto" and behind an explicit path, and how a path the
// user gave is recognised among listed and removed ones.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/hid_backend.h"
#include "platform/vdev/vdev_backend.h"

namespace varlo::system_devices {

// The system's HID interfaces and the emulator's virtual devices as one.
std::unique_ptr<HidBackend> MakeAutoBackend();

// For a path that names a virtual device: the backend that opens it.
std::unique_ptr<HidBackend> MakeVirtualDeviceBackendFor(const std::string& path);
// The numbers a virtual device's name carries.
std::optional<VirtualDeviceId> VirtualDeviceIdOf(const std::string& path);

// The backend of the system's HID interfaces.
std::unique_ptr<HidBackend> MakeHidInterfaceBackend();

// Whether a listed or removed path is `given`; decided while `given` exists.
std::function<bool(const std::string&)> SamePathAs(const std::string& given);

}  // namespace varlo::system_devices
