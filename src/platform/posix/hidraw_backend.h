// Linux hidraw: the device's interface as /dev/hidrawN.
#pragma once

#include <memory>
#include <string>

#include "platform/hid_backend.h"

namespace varlo {

class FolderWatcher;

class HidrawBackend final : public HidBackend {
public:
  // The roots are parameters so that tests can stand up a fake sysfs tree.
  explicit HidrawBackend(std::string sysfsClassDir = "/sys/class/hidraw", std::string devDir = "/dev");
  ~HidrawBackend() override;

  std::vector<HidInterfaceInfo> Enumerate() override;
  HidOpenResult Open(const std::string& path, HidHandles& handles) override;
  HidClaim QueryClaim(const std::string& path) override;
  void SetRemovalHandler(std::function<void(const std::string& path)> handler) override;

  // Opens an already open file descriptor as a handle (takes ownership).
  static std::shared_ptr<HidHandle> AdoptDescriptor(int fd);

private:
  std::string m_sysfsClassDir;
  std::string m_devDir;
  std::unique_ptr<FolderWatcher> m_watcher;
};

// "usb:1-1.4" for the sysfs name of a USB device's folder ("1-1.4"); empty
// for a name that is no USB port path (a root hub "usb1", an interface).
std::string UsbLocation(const std::string& portPath);

// Parses "HID_ID=0003:00000483:0000572B" style uevent text; false when absent.
bool ParseHidId(const std::string& uevent, std::uint16_t& vendor, std::uint16_t& product);

}  // namespace varlo
