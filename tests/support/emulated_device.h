// The emulated-device rig every test that needs a whole device shares: the
// emulator behind the in-process backend, linked as a LinkedDevice's main
// channel, with a window that records. At its end it fails the test on any
// protocol violation the emulator recorded, unless the test said to expect
// it. Header-only: a test that includes it links varlo_emulator.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "emulator/device_emulator.h"
#include "emulator/emulated_hid_backend.h"
#include "link/linked_device.h"
#include "support/recording_port.h"
#include "support/removal_recorder.h"

namespace varlo::test {

// The violations of a record, one per line, for a failure message.
inline std::string ViolationsText(const EmulatorRecord& record) {
  std::string text;
  for (const auto& v : record.violations) text += std::string(ViolationName(v.kind)) + ": " + v.detail + "\n";
  return text;
}

class EmulatedDevice {
  // Declared first: the rig's own clock exists before anything runs on it.
  VirtualClock m_ownClock;

public:
  // `linked`: the main channel is open and the link is up, as after the
  // link timer found the device.
  EmulatedDevice(Clock& runClock, EmulatorOptions options = {}, bool linked = true)
      : clock(runClock), emulator(runClock, std::move(options)), backend(emulator), device(backend, runClock) {
    if (!linked) return;
    EXPECT_TRUE(device.Channel().Open(kEmulatorDevicePath));
    device.RecordLink({}, "");
  }
  ~EmulatedDevice() {
    const auto record = emulator.Snapshot();
    EXPECT_EQ(record.violations.size(), m_allowedViolations) << ViolationsText(record);
  }
  // On a virtual clock of the rig's own.
  explicit EmulatedDevice(EmulatorOptions options = {}, bool linked = true)
      : EmulatedDevice(m_ownClock, std::move(options), linked) {}
  EmulatedDevice(const EmulatedDevice&) = delete;
  EmulatedDevice& operator=(const EmulatedDevice&) = delete;

  // The test plays a host that breaks the rules this many times on purpose.
  void AllowViolations(std::size_t count) { m_allowedViolations = count; }

  RunState StateOf(std::uint8_t unit) const { return emulator.Snapshot().Unit(unit)->runState; }

  Clock& clock;
  DeviceEmulator emulator;
  EmulatedHidBackend backend;
  LinkedDevice device;
  RecordingPort port;

private:
  std::size_t m_allowedViolations = 0;
};

}  // namespace varlo::test
