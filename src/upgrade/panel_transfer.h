// The control panel's own firmware transfer: framed start and page-header
// reports, raw data reports, and an acknowledgement after the start and after
// every page (their layouts are protocol/panel_frames.h). Two workers:
// RunPanelTransfer writes, RunPanelListener reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <span>

#include "link/linked_device.h"
#include "upgrade/run_events.h"
#include "protocol/panel_frames.h"
#include "upgrade/firmware_image.h"

namespace varlo {

// An acknowledgement is awaited by testing the flag, then sleeping, up to
// this many sleeps (about 5 s).
inline constexpr Millis kAckPollPause{50};
inline constexpr int kAckPollSleeps = 101;
// The panel needs a moment after its last page before it takes a command.
inline constexpr Millis kPanelSettlePause{1000};

// What the two workers share. Set, cleared and read from both threads.
struct PanelTransferLink {
  // Set by the listener for every valid acknowledgement frame; cleared by the
  // transfer before each report it expects to be acknowledged.
  std::atomic<bool> ackReceived{false};
  // Set by the transfer when it ends, either way; the listener then stops.
  std::atomic<bool> transferEnded{false};
};

// Worker: preamble, start frame, then per page its header and 16 raw data
// reports, each step acknowledged; then ORDER_NORMAL. Tells the progress,
// logs LOG_UPGRADE_DONE or LOG_UPGRADE_FAILED and sets `link.transferEnded`,
// in every outcome. Each page sum is written to
// `pageSumOutput` as a hexadecimal line unless it is null (diagnostic only).
// An image of no page or of more than 255 pages fails before anything is
// written: the page count would not describe it. True after success.
bool RunPanelTransfer(LinkedDevice& device, RunEvents& port, const FirmwareImage& image,
                      PanelTransferLink& link, std::ostream* pageSumOutput);

// Worker: reads every incoming report and raises `link.ackReceived` for each
// acknowledgement; ends when the transfer has ended or the device is gone.
void RunPanelListener(HidDevice& channel, PanelTransferLink& link);

}  // namespace varlo
