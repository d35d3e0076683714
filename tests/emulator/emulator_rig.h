// One emulated device on a virtual clock, reached through the in-process
// backend and the link code, as every emulator test needs it, with the
// host written straight from the command set (ScriptedHost). Tests of the
// product's own procedures use support/emulated_device.h instead.
#pragma once

#include <gtest/gtest.h>

#include "emulator/device_emulator.h"
#include "emulator/emulated_hid_backend.h"
#include "link/channel.h"
#include "scripted_host.h"
#include "support/emulated_device.h"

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

}  // namespace varlo::test
