/*
 * Tells what a Windows path leads to and makes the HID backend that can open it.
 * ClassifyDevicePath tries a path as a virtual device's pipe, then as some other pipe, then as a
 * HID interface, and last as a file or folder. Two functions in system_devices rest on the same
 * pipe parsing, and nothing is kept between calls.
 */
#include <filesystem>

#include "app/device_source.h"
#include "app/device_source_system.h"
#include "link/discovery.h"
#include "platform/vdev/win32/system_backend.h"
#include "platform/win32/hidclass_backend.h"
#include "platform/win32/wide_text.h"

namespace varlo {

namespace fs = std::filesystem;

const DevicePathNames kDevicePathNames{"HID interface path", "virtual-device pipe"};

DevicePathKind ClassifyDevicePath(const std::string& path) {
  if (ParseVirtualDevicePipe(path))
    return IsVirtualDeviceOffered(path) ? DevicePathKind::VirtualDevice : DevicePathKind::Missing;
  // Pipes are settled here, so one that is no virtual device's reaches neither the attribute
  // request nor the file test below.
  if (IsPipePath(path)) return DevicePathKind::NotADevice;
  // An interface answers the attribute request; a file or folder does not.
  HidInterfaceInfo info;
  if (ReadHidAttributes(path, info)) return DevicePathKind::HidInterface;
  std::error_code ec;
  // With an error_code, exists does not throw: a path whose status cannot be read counts as
  // Missing.
  return fs::exists(fs::path(ToWide(path)), ec) ? DevicePathKind::NotADevice : DevicePathKind::Missing;
}

namespace system_devices {

std::unique_ptr<HidBackend> MakeAutoBackend() { return MakeSystemHidBackend(); }

std::unique_ptr<HidBackend> MakeVirtualDeviceBackendFor(const std::string& path) {
  const auto pipe = ParseVirtualDevicePipe(path);
  return std::make_unique<VirtualDeviceBackend>(pipe ? pipe->devicesDir : DefaultVirtualDeviceDir());
}

std::optional<VirtualDeviceId> VirtualDeviceIdOf(const std::string& path) {
  const auto pipe = ParseVirtualDevicePipe(path);
  if (!pipe) return std::nullopt;
  return pipe->id;
}

std::unique_ptr<HidBackend> MakeHidInterfaceBackend() { return std::make_unique<Win32HidBackend>(); }

std::function<bool(const std::string&)> SamePathAs(const std::string& given) {
  // The lambda holds its own copy of the path, so it may outlive the caller's string.
  return [given](const std::string& other) { return SameDevicePath(other, given); };
}

}  // namespace system_devices

}  // namespace varlo
