/*
 * Builds a chain of devices behind one pointer, m_top, which moves up as each layer is added. It
 * starts at the emulator, moves to a ReplayDevice when a recording is to be replayed, and then to
 * a recorder wrapped around whichever of the two is there. device() dereferences m_top, so Build
 * has to come first, and the emulator, held by plain pointer, must outlive the stack.
 */
#include "emulator/served_stack.h"

#include <iostream>

#include "protocol/recording/recording_format.h"

namespace varlo {

bool ServedStack::Build(DeviceEmulator& emulator, const ServeChoice& choice, const VirtualDeviceOptions& device,
                        std::string& error) {
  m_top = &emulator;
  const std::string deviceId =
      recording::DeviceIdText(device.id.vendorId, device.id.productId, device.id.versionNumber);
  if (!choice.replayPath.empty()) {
    recording::ReadResult read = recording::ReadRecordingFile(choice.replayPath);
    if (!read.recording) {
      error = read.error;
      return false;
    }
    // A non-empty text is the reason for refusal, so a recording that does not suit the offered
    // identity stops here, before any replay exists.
    if (std::string why = recording::CheckRecordedDevice(*read.recording, deviceId); !why.empty()) {
      error = why;
      return false;
    }
    ReplayOptions options;
    options.relaxed = choice.relaxed;
    options.notice = [](const std::string& line) { std::cerr << line << (line.back() == '\n' ? "" : "\n") << std::flush; };
    // The replay runs on the emulator's clock although the emulator no longer answers.
    m_replay = std::make_unique<ReplayDevice>(emulator.clock(), std::move(*read.recording), std::move(options));
    m_top = m_replay.get();
  }
  if (!choice.recordPath.empty()) {
    auto writer = std::make_shared<recording::RecordingWriter>(
        choice.recordPath, recording::RunHeader{recording::ProgramVersionText("varlo-iap-emulator"), choice.commandLine},
        emulator.clock(), [](const std::string& message) { std::cerr << "varlo-iap-emulator: " << message << "\n"; });
    writer->Header(recording::kKeyDevice, deviceId);
    writer->Header(recording::kKeyPath, device.id.name);
    writer->Header(recording::kKeyLocation, "");
    if (!choice.identity.empty()) writer->Header(recording::kKeyIdentity, choice.identity);
    // Wraps the current top, so this step must follow the replay step: with both paths set, the
    // replayed conversation is what gets recorded.
    m_recorder = std::make_unique<RecordingServedDevice>(*m_top, std::move(writer));
    m_top = m_recorder.get();
  }
  return true;
}

}  // namespace varlo
