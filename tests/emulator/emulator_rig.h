// One emulated device on a virtual clock, reached through the in-process
// backend and the link code, as every emulator test needs it.
#pragma once

#include <gtest/gtest.h>

#include "emulator/device_emulator.h"
#include "emulator/emulated_hid_backend.h"
#include "link/channel.h"
#include "scripted_host.h"

namespace varlo::test {

struct EmulatorRig {
  explicit EmulatorRig(EmulatorOptions options = {})
      : emulator(clock, std::move(options)), backend(emulator), channel(backend, clock), host(channel) {
    EXPECT_TRUE(channel.Open(kEmulatorDevicePath));
  }

  VirtualClock clock;
  DeviceEmulator emulator;
  EmulatedHidBackend backend;
  HidDevice channel;
  ScriptedHost host;
};

inline std::string ViolationsText(const EmulatorRecord& record) {
  std::string text;
  for (const auto& v : record.violations) text += std::string(ViolationName(v.kind)) + ": " + v.detail + "\n";
  return text;
}

}  // namespace varlo::test
