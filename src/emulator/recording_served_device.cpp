#include "emulator/recording_served_device.h"

#include "protocol/recording/recording_format.h"

namespace varlo {

RecordingServedDevice::RecordingServedDevice(ServedDevice& inner, std::shared_ptr<recording::RecordingWriter> writer)
    : m_inner(inner), m_writer(std::move(writer)) {}

ServedDevice::HostReportOutcome RecordingServedDevice::HandleHostReport(std::span<const std::uint8_t> message) {
  // A message of another size never reached the device as a report: the
  // emulator counts it as a violation, the recording leaves it out.
  if (message.size() == kOutputReportSize) m_writer->Bytes(recording::kTagHost, message);
  const HostReportOutcome outcome = m_inner.HandleHostReport(message);
  if (outcome.unplug) m_writer->Event(recording::kTagDevice, recording::kDeviceGone);
  return outcome;
}

ServedDevice::WaitOutcome RecordingServedDevice::WaitForReply(std::int64_t deadlineMs,
                                                              const std::function<bool()>& stop, InputData& reply) {
  const WaitOutcome outcome = m_inner.WaitForReply(deadlineMs, stop, reply);
  if (outcome == WaitOutcome::Reply) m_writer->Bytes(recording::kTagDevice, reply);
  return outcome;
}

bool RecordingServedDevice::TakeReadyReply(InputData& reply) {
  if (!m_inner.TakeReadyReply(reply)) return false;
  m_writer->Bytes(recording::kTagDevice, reply);
  return true;
}

}  // namespace varlo
