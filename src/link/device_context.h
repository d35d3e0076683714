// The process-wide device records: the main channel, the link state and the
// claim on the device. The product makes one; tests make as many as they like.
#pragma once

#include <atomic>
#include <string>

#include "link/channel.h"

namespace varlo {

struct DeviceContext {
  DeviceContext(HidBackend& hidBackend, Clock& hidClock)
      : backend(hidBackend), clock(hidClock), mainChannel(hidBackend, hidClock) {}

  HidBackend& backend;
  Clock& clock;
  HidDevice mainChannel;

  std::atomic<bool> linkUp{false};
  // Claims the device for an upgrade; see the upgrade launch.
  std::atomic<bool> busy{false};

  // Window thread only.
  std::string devicePath;
  // Whether `devicePath` named an interface with the device's identifiers:
  // only such an interface's removal concerns the link.
  bool devicePathMatches = false;
  std::string deviceIdText;  // untrusted text from the device: data, never markup
};

}  // namespace varlo
