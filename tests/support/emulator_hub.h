// A hub of emulated devices for station tests: "emulator:1" to
// "emulator:N" behind one composite backend, each device on a virtual clock
// of its own, so their runs are independent of each other's timing.
// Header-only: a test that includes it links varlo_emulator.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "station/station.h"
#include "emulator/device_emulator.h"
#include "emulator/emulated_hid_backend.h"
#include "platform/composite_backend.h"
#include "protocol/units.h"
#include "support/images.h"

namespace varlo::test {

inline constexpr std::uint32_t kPages = 6;

struct HubDevice {
  VirtualClock clock;
  std::unique_ptr<DeviceEmulator> emulator;
  EmulatedHidBackend* backend = nullptr;  // owned by the composite
  std::string path;
};

// A hub of emulated devices, "emulator:1" to "emulator:N", each with the
// identity "unit-K" unless told otherwise.
class EmulatorHub {
public:
  explicit EmulatorHub(std::vector<EmulatorOptions> options) {
    std::vector<CompositeBackend::Part> parts;
    for (std::size_t i = 0; i < options.size(); ++i) {
      auto device = std::make_unique<HubDevice>();
      device->path = "emulator:" + std::to_string(i + 1);
      device->emulator = std::make_unique<DeviceEmulator>(device->clock, options[i]);
      auto own = std::make_unique<EmulatedHidBackend>(*device->emulator, device->path);
      device->backend = own.get();
      const std::string path = device->path;
      parts.push_back({std::move(own), [path](const std::string& p) { return p == path; }});
      m_devices.push_back(std::move(device));
    }
    backend = std::make_unique<CompositeBackend>(std::move(parts));
  }

  static std::vector<EmulatorOptions> Plain(std::size_t count) {
    std::vector<EmulatorOptions> options(count);
    for (std::size_t i = 0; i < count; ++i) options[i].identity = "unit-" + std::to_string(i + 1);
    return options;
  }

  // A station of the master unit with a small image; log codes as "code N".
  StationOptions Options(bool onPlug) {
    StationOptions options;
    options.targetIndex = 1;
    options.image = PatternImage(kPages);
    options.targetNames = {"Panel", "Master", "Roll", "Yaw"};
    options.upgradeOnPlug = onPlug;
    options.logText = [](unsigned code, const std::string&) {
      return LogText{"code " + std::to_string(code),
                     code == LOG_UPGRADE_FAILED ? LogColor::Red : LogColor::Black};
    };
    options.clockFor = [this](const std::string& path) -> Clock& { return Device(path).clock; };
    return options;
  }

  HubDevice& Device(const std::string& path) {
    for (auto& d : m_devices)
      if (d->path == path) return *d;
    return *m_devices.front();
  }
  HubDevice& operator[](std::size_t i) { return *m_devices[i]; }

  std::uint64_t Completed(std::size_t i) {
    return m_devices[i]->emulator->Snapshot().Unit(kMasterAddress)->upgradesCompleted;
  }
  std::string FlashSha(std::size_t i) { return m_devices[i]->emulator->Snapshot().Unit(kMasterAddress)->imageSha256; }

  std::unique_ptr<CompositeBackend> backend;
  VirtualClock stationClock;

private:
  std::vector<std::unique_ptr<HubDevice>> m_devices;
};

}  // namespace varlo::test
