// The matching devices as a whole: each with its location, claim and
// identity, and the `--device` texts that name one of them. For the
// command-line tool and every front-end that has to choose among several.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "link/linked_device.h"

namespace varlo {

// What a `--device` text asks for:
//   "auto"                           any free matching device
//   "usb:1-1.4", "vdev:NAME", ...    the device at that location
//   "id:TEXT"                        the device that answers the probe with TEXT
//   anything else                    the interface at that path
struct DeviceSpec {
  enum class Kind { Auto, Path, Location, Identity } kind = Kind::Auto;
  std::string text;  // the path, the location, or the identity

  // The choice that makes discovery take only this device.
  DeviceChoice Choice() const;
};

DeviceSpec ParseDeviceSpec(const std::string& text);

// The location prefixes a `--device` text may begin with.
bool IsLocationText(const std::string& text);

// One matching interface.
struct DeviceEntry {
  HidInterfaceInfo info;
  HidClaim claim;
  bool probed = false;    // a probe was run (only on free devices)
  bool answered = false;  // the probe counted it as the device
  std::string identity;   // what it answered the probe with; may be empty
};

// The matching interfaces in the system's order, each with its claim. With
// `probe`, every free one is probed for its identity (about 1.5 s to 2.6 s
// each, on `clock`); a claimed one is never opened.
std::vector<DeviceEntry> ListMatchingDevices(HidBackend& backend, Clock& clock, bool probe);

// The `--device` text that names `entry` for as long as it stays where it
// is: its location when the system gives one, else its path.
std::string NamingSpec(const DeviceEntry& entry);

// Whether `entry` is the device `spec` asks for. An identity is known only
// of a probed entry.
bool SpecMatches(const DeviceSpec& spec, const DeviceEntry& entry);

}  // namespace varlo
