// What a serving loop or an in-process backend needs of the device it offers:
// host reports in, replies scheduled on a clock out. The emulator is one such
// device; a replayed recording is another.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "platform/clock.h"
#include "platform/hid_backend.h"

namespace varlo {

class ServedDevice {
public:
  virtual ~ServedDevice() = default;

  virtual Clock& clock() const = 0;

  struct HostReportOutcome {
    bool unplug = false;  // the device drops off the bus after this report
  };
  // One host-to-device message as it came off the wire, at the clock's now.
  virtual HostReportOutcome HandleHostReport(std::span<const std::uint8_t> message) = 0;

  enum class WaitOutcome { Reply, TimedOut, Stopped };
  // Waits on the clock for the next reply whose ready time is at most
  // `deadlineMs`. `stop` is tested under the device's lock whenever the
  // waiter wakes; Wake() makes every waiter test it again.
  virtual WaitOutcome WaitForReply(std::int64_t deadlineMs, const std::function<bool()>& stop,
                                   InputData& reply) = 0;
  virtual void Wake() = 0;

  // For a transport with its own event loop: the ready time of the next
  // reply, and taking it once that time has come.
  virtual std::optional<std::int64_t> NextReplyAt() const = 0;
  virtual bool TakeReadyReply(InputData& reply) = 0;

  // A host connection ended or the device was unplugged: queued replies go.
  virtual void DropPendingReplies() = 0;

  // Images verified and restarted into; cheap to ask after every report.
  virtual std::uint64_t UpgradesCompleted() const = 0;
};

}  // namespace varlo
