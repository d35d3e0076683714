// One device's records: the main channel, the link state and the claim on
// the device. A window or the tool makes one, a station one per device.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "link/channel.h"
#include "link/run_claim.h"

namespace varlo {

// Which device instance the link may take; an empty field accepts any. The
// window takes the first free matching device; the command-line tool names
// one.
struct DeviceChoice {
  std::string path;
  std::string location;                 // "usb:1-1.4", "vdev:emu"
  std::optional<std::string> identity;  // the text the device answers the probe with

  bool AcceptsInterface(const HidInterfaceInfo& info) const {
    return (path.empty() || info.path == path) && (location.empty() || info.location == location);
  }
};

struct DeviceContext {
  DeviceContext(HidBackend& hidBackend, Clock& hidClock)
      : backend(hidBackend), clock(hidClock), mainChannel(hidBackend, hidClock) {}

  HidBackend& backend;
  Clock& clock;
  HidDevice mainChannel;

  std::atomic<bool> linkUp{false};
  // Held by the workers too, which give it back after they have let go of
  // everything else (these records included).
  const std::shared_ptr<RunClaim> claim = std::make_shared<RunClaim>();

  // Window thread only. The linked device: its path, its identity and where
  // it sits (see HidInterfaceInfo); kept once it has gone, for the records of
  // its run.
  std::string devicePath;
  std::string deviceIdText;  // untrusted text from the device: data, never markup
  std::string deviceLocation;
  // The interface whose removal concerns the link: the linked one, or while
  // the link is down the matching interface the last walk ended on.
  std::string watchedPath;
  DeviceChoice choice;
};

}  // namespace varlo
