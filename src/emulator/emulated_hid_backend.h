// The emulated device as the one present HID interface of an in-process
// backend: what tests and demos plug the link code into instead of hardware.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "emulator/device_emulator.h"
#include "platform/hid_backend.h"

namespace varlo {

inline constexpr const char* kEmulatorDevicePath = "emulator:0";

// Reads wait on the emulator's clock: on a VirtualClock a read jumps time to
// the moment its reply is ready; on the real clock it sleeps until then.
// One thread may write while another reads. The emulator must outlive every
// handle opened here.
class EmulatedHidBackend final : public HidBackend {
public:
  // `location` is the device's stable name; "emulated:N" for a path
  // "emulator:N" unless given.
  explicit EmulatedHidBackend(ServedDevice& emulator, std::string path = kEmulatorDevicePath,
                              std::string location = {});
  ~EmulatedHidBackend() override;

  std::vector<HidInterfaceInfo> Enumerate() override;
  // One channel at a time holds the device, as the lock of a real one does.
  HidOpenResult Open(const std::string& path, HidHandles& handles) override;
  HidClaim QueryClaim(const std::string& path) override;
  void SetRemovalHandler(std::function<void(const std::string& path)> handler) override;

  // Pulls the device off the bus: open handles report it gone from now on,
  // queued replies are lost and the removal handler hears of it.
  void Unplug();
  // Puts it back; handles opened before stay gone, as on real hardware.
  void Replug();
  bool IsPlugged() const;

  const std::string& path() const { return m_path; }

  struct Link;  // shared with the handles, so they may outlive the backend

private:
  std::shared_ptr<Link> m_link;
  std::string m_path;
  std::string m_location;
};

}  // namespace varlo
