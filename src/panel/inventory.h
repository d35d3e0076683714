// What a device holds: the six version bytes and the run state of each of its
// four units, read with the same requests an upgrade starts with. Per device,
// so that whoever serves several devices asks each on its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "link/linked_device.h"
#include "panel/maintenance.h"
#include "protocol/unit_version.h"

namespace varlo {

// Requests per unit before its version counts as unanswered: a reply still
// queued from an earlier exchange may take the first one's place.
inline constexpr int kVersionAttempts = 3;

struct UnitInventory {
  std::optional<UnitVersion> version;  // none: no version report came
  UnitStateAnswer state;
};

struct DeviceInventory {
  // The units behind the control panel were reachable; when false, only the
  // panel's own entry was asked.
  bool commandMode = false;
  std::array<UnitInventory, kTargetCount> units;  // in target order
};

// The version report of `unit` (ORDER_VER_REQ_...), or none.
std::optional<UnitVersion> ReadUnitVersion(HidDevice& channel, std::uint8_t unit);

// Asks the control panel for its own state and version, brings it into
// command mode and asks the three units behind it. Blocks for a few seconds;
// the caller owns the device meanwhile (nothing else on the channel).
DeviceInventory ReadInventory(LinkedDevice& device);

}  // namespace varlo
