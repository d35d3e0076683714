// What the emulator process serves: the emulator itself, or a recording
// replayed, and over either the emulator's own record of the conversation
// when one is asked for.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "emulator/device_emulator.h"
#include "emulator/replay_device.h"
#include "emulator/recording_served_device.h"
#include "emulator/virtual_device_options.h"

namespace varlo {

struct ServeChoice {
  std::string replayPath;  // empty: the emulator answers
  bool relaxed = false;
  std::string recordPath;  // empty: no record
  std::vector<std::string> commandLine;
  std::string identity;  // what the emulator answers to the identity query; empty for none
};

class ServedStack {
public:
  // False with `error` set when the recording to replay cannot be used.
  bool Build(DeviceEmulator& emulator, const ServeChoice& choice, const VirtualDeviceOptions& device,
             std::string& error);

  ServedDevice& device() { return *m_top; }
  ReplayDevice* replay() { return m_replay.get(); }

private:
  std::unique_ptr<ReplayDevice> m_replay;
  std::unique_ptr<RecordingServedDevice> m_recorder;
  ServedDevice* m_top = nullptr;
};

}  // namespace varlo
