// Where the device is looked for: the choice every front-end offers.
//   "auto"      the system's HID interfaces (hidraw nodes on Linux) and the
//               emulator's virtual devices
//   "emulator"  an emulated device inside this process, on the real clock
//   "usb:…", "vdev:…", "id:…"
//               the backend of "auto"; the caller narrows discovery to the
//               device at that location or with that identity by setting
//               LinkedDevice::choice from ParseDeviceSpec (link/device_list.h)
//   a path      a virtual device (a socket, or a named pipe on Windows),
//               otherwise a HID interface (a hidraw node, or an interface
//               path on Windows)
#pragma once

#include <memory>
#include <string>

#include "platform/hid_backend.h"

namespace varlo {

class DeviceEmulator;

inline constexpr const char* kDeviceAuto = "auto";
inline constexpr const char* kDeviceEmulator = "emulator";

// The backend and what it needs. Workers use the backend until they end, so
// whoever may end while a worker runs keeps this alive through shared
// ownership (DialogModelOptions::keepAlive).
struct DeviceSource {
  DeviceSource();
  ~DeviceSource();
  DeviceSource(const DeviceSource&) = delete;
  DeviceSource& operator=(const DeviceSource&) = delete;

  std::string spec;
  std::unique_ptr<DeviceEmulator> emulator;  // for "emulator" only
  std::unique_ptr<HidBackend> backend;
};

std::shared_ptr<DeviceSource> MakeDeviceSource(const std::string& spec);

// The --device text names a device by its location or identity, not by its path.
bool IsNamedDeviceSpec(const std::string& spec);

// What an explicit path names, checked before it is used.
enum class DevicePathKind { Missing, NotADevice, VirtualDevice, HidInterface };
DevicePathKind ClassifyDevicePath(const std::string& path);

// What the two kinds of device path are called on this system, for the
// user's messages: "hidraw node", "virtual-device socket" on Linux.
struct DevicePathNames {
  const char* hidInterface;
  const char* virtualDevice;
};
extern const DevicePathNames kDevicePathNames;

}  // namespace varlo
