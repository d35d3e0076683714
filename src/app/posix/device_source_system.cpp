/*
 * Supplies the POSIX side of the device source: it classifies a path by its file type, builds the
 * backends for virtual-device sockets and hidraw nodes, and makes the test for whether two paths
 * mean the same device.
 */
#include <sys/stat.h>

#include <filesystem>

#include "app/device_source.h"
#include "app/device_source_system.h"
#include "platform/composite_backend.h"
#include "platform/posix/hidraw_backend.h"

namespace varlo {

namespace fs = std::filesystem;

const DevicePathNames kDevicePathNames{"hidraw node", "virtual-device socket"};

DevicePathKind ClassifyDevicePath(const std::string& path) {
  struct stat info {};
  // stat follows symlinks, so a link to a node is classified as the node. Any failure counts as
  // Missing, a dangling link included.
  if (::stat(path.c_str(), &info) != 0) return DevicePathKind::Missing;
  if (S_ISSOCK(info.st_mode)) return DevicePathKind::VirtualDevice;
  if (S_ISCHR(info.st_mode)) return DevicePathKind::HidInterface;
  return DevicePathKind::NotADevice;
}

namespace system_devices {

std::unique_ptr<HidBackend> MakeAutoBackend() {
  std::vector<CompositeBackend::Part> parts;
  auto vdev = std::make_unique<VirtualDeviceBackend>();
  // Copied before vdev is moved away below; the lambda then keeps its own copy.
  const std::string dir = vdev->devicesDir();
  // The added slash keeps a sibling folder out: with dir "/run/a", the path "/run/ab/x" does not
  // match.
  parts.push_back({std::move(vdev), [dir](const std::string& path) { return path.rfind(dir + "/", 0) == 0; }});
  parts.push_back({std::make_unique<HidrawBackend>(), {}});
  return std::make_unique<CompositeBackend>(std::move(parts));
}

std::unique_ptr<HidBackend> MakeVirtualDeviceBackendFor(const std::string& path) {
  return std::make_unique<VirtualDeviceBackend>(fs::path(path).parent_path().string());
}

std::optional<VirtualDeviceId> VirtualDeviceIdOf(const std::string& path) {
  return ParseVirtualDeviceName(fs::path(path).filename().string());
}

std::unique_ptr<HidBackend> MakeHidInterfaceBackend() { return std::make_unique<HidrawBackend>(); }

std::function<bool(const std::string&)> SamePathAs(const std::string& given) {
  // A symlink the user gave (a udev name) is listed, and removed, as the
  // node it points to; a removed node can no longer be resolved.
  std::error_code ec;
  const std::string canonical = fs::weakly_canonical(given, ec).string();
  return [given, canonical](const std::string& other) {
    // Comparing text first still works once the node is gone and canonical() fails. If "/dev/unit"
    // pointed to "/dev/hidraw3" when the test was made, a removal of "/dev/hidraw3" matches here.
    if (other == given || other == canonical) return true;
    std::error_code ec2;
    const fs::path resolved = fs::canonical(other, ec2);
    return !ec2 && resolved.string() == canonical;
  };
}

}  // namespace system_devices

}  // namespace varlo
