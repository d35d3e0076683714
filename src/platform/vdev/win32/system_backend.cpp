/*
 * Joins the virtual devices and the system's HID interfaces into one composite backend, with the
 * virtual devices first. Their part carries a predicate that recognises its paths by the devices
 * prefix; the other part has an empty one.
 */
#include "platform/vdev/win32/system_backend.h"

#include <algorithm>
#include <cctype>

#include "platform/composite_backend.h"
#include "platform/win32/hidclass_backend.h"

namespace varlo {

std::unique_ptr<HidBackend> MakeSystemHidBackend(std::string devicesDir) {
  // The pipe's own names are compared without letter case, as the system
  // does.
  const auto ownsPipe = [prefix = devicesDir + "-"](const std::string& path) {
    return path.size() > prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), path.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  };
  std::vector<CompositeBackend::Part> parts;
  // ownsPipe made its own copy of the prefix above, so devicesDir can be moved from here.
  parts.push_back({std::make_unique<VirtualDeviceBackend>(std::move(devicesDir)), ownsPipe});
  parts.push_back({std::make_unique<Win32HidBackend>(), {}});
  return std::make_unique<CompositeBackend>(std::move(parts));
}

}  // namespace varlo
