// A recording comes from a customer's machine: the reader takes any bytes,
// bounded, and what it accepts is safe to replay. The file reader and the
// text reader must agree on every input.
#include <cstdint>
#include <string_view>

#include "emulator/replay_device.h"
#include "input_file.h"
#include "platform/clock.h"
#include "protocol/recording/recording_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varlo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  recording::ReadResult fromText = recording::ReadRecordingText(text);
  const recording::ReadResult fromFile =
      recording::ReadRecordingFile(fuzz::WriteInputFile(std::span(data, size)));
  if (fromText.error != fromFile.error || fromText.recording.has_value() != fromFile.recording.has_value())
    __builtin_trap();
  if (!fromText.recording) {
    if (fromText.error.empty()) __builtin_trap();
    return 0;
  }
  const recording::Recording& read = *fromText.recording;
  if (read.events.size() != fromFile.recording->events.size()) __builtin_trap();
  std::size_t hosts = 0;
  for (const auto& event : read.events) {
    const bool host = event.kind == recording::EventKind::Host || event.kind == recording::EventKind::WriteFailed;
    if (host && event.bytes.size() != kOutputReportSize) __builtin_trap();
    if (event.kind == recording::EventKind::Device && event.bytes.size() != kInputDataSize) __builtin_trap();
    hosts += event.kind == recording::EventKind::Host;
  }
  if (hosts != read.hostReports) __builtin_trap();
  (void)recording::CheckRecordedDevice(read, "0483:572B:0200");
  (void)read.CommandLine();

  // Replay it to a host that sends what was recorded, then one report the
  // recording does not expect: both ends of the replay and its report.
  for (const bool relaxed : {false, true}) {
    VirtualClock clock;
    ReplayDevice replay(clock, read, {relaxed, {}});
    for (const auto& event : read.events) {
      if (event.kind != recording::EventKind::Host) continue;
      replay.HandleHostReport(event.bytes);
      InputData reply{};
      while (replay.TakeReadyReply(reply)) {
      }
      clock.Advance(Millis{1});
    }
    OutputReport odd{};
    odd[1] = 0x5A;
    replay.HandleHostReport(odd);
    (void)ReplayReportText(replay.Report());
    (void)ReplayReportJson(replay.Report());
  }
  return 0;
}
