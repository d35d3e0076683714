// The emulator's own record of what it served, in the recording format the
// host writes: every host report taken and every device report sent, so a
// scripted fault scenario can be kept and replayed later exactly.
#pragma once

#include <memory>

#include "emulator/served_device.h"
#include "protocol/recording/recording_writer.h"

namespace varlo {

class RecordingServedDevice final : public ServedDevice {
public:
  // `writer` already holds the run header; the device's own lines are the
  // caller's (it knows the device's numbers and name).
  RecordingServedDevice(ServedDevice& inner, std::shared_ptr<recording::RecordingWriter> writer);

  Clock& clock() const override { return m_inner.clock(); }
  HostReportOutcome HandleHostReport(std::span<const std::uint8_t> message) override;
  WaitOutcome WaitForReply(std::int64_t deadlineMs, const std::function<bool()>& stop, InputData& reply) override;
  void Wake() override { m_inner.Wake(); }
  std::optional<std::int64_t> NextReplyAt() const override { return m_inner.NextReplyAt(); }
  bool TakeReadyReply(InputData& reply) override;
  void DropPendingReplies() override { m_inner.DropPendingReplies(); }
  std::uint64_t UpgradesCompleted() const override { return m_inner.UpgradesCompleted(); }

private:
  ServedDevice& m_inner;
  std::shared_ptr<recording::RecordingWriter> m_writer;
};

}  // namespace varlo
