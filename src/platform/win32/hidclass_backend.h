// Windows HID: the present interfaces of the HID device-interface class as
// the device set-up services list them, opened for overlapped I/O.
#pragma once

#include <memory>
#include <mutex>

#include "platform/hid_backend.h"

namespace varlo {

class DeviceNoticeWindow;

class Win32HidBackend final : public HidBackend {
public:
  Win32HidBackend();
  ~Win32HidBackend() override;

  std::vector<HidInterfaceInfo> Enumerate() override;
  // A handle for reading and one for writing, as the device's driver serves
  // one report stream each way.
  // The claim is a named object keyed on the path, taken before the
  // interface is opened.
  HidOpenResult Open(const std::string& path, HidHandles& handles) override;
  HidClaim QueryClaim(const std::string& path) override;
  // Starts the hidden notice window on first use: the one registration for
  // device notices the program holds, so every unplug is reported once.
  void SetRemovalHandler(std::function<void(const std::string& path)> handler) override;

private:
  std::mutex m_mutex;
  std::unique_ptr<DeviceNoticeWindow> m_notices;
};

// Reads the vendor, product and version numbers of one interface through a
// handle opened without access rights; false when that fails.
bool ReadHidAttributes(const std::string& path, HidInterfaceInfo& info);

}  // namespace varlo
