#include "upgrade/panel_transfer.h"

#include <cstdio>
#include <ostream>

namespace varlo {

namespace {

// Tests the flag, sleeping between tests, for at most kAckPollSleeps sleeps;
// gives up at once when the run's device has gone.
bool AwaitAcknowledgement(HidDevice& channel, const PanelTransferLink& link) {
  for (int sleeps = 0; !link.ackReceived.load(); ++sleeps) {
    if (sleeps == kAckPollSleeps || channel.RunDeviceLost()) return false;
    channel.clock().Sleep(kAckPollPause);
  }
  return true;
}

void WritePageSum(std::ostream* output, std::uint32_t sum) {
  if (output == nullptr) return;
  char line[16];
  const int n = std::snprintf(line, sizeof line, "%x\n", static_cast<unsigned>(sum));
  output->write(line, n);
  output->flush();
}

bool SendPages(LinkedDevice& device, RunEvents& port, const FirmwareImage& image, PanelTransferLink& link,
               std::ostream* pageSumOutput) {
  HidDevice& channel = device.Channel();
  const std::uint32_t pageCount = image.loaded ? image.PageCount() : 0;
  if (pageCount == 0 || pageCount > kMaxPanelTransferPages) return false;

  // The transfer has no steps: its pages are the whole run.
  port.Phase(UpgradePhase::Write);
  port.Progress(ProgressValue::Range, pageCount);
  port.Progress(ProgressValue::Position, 1);
  if (!channel.WriteReport(PreambleReport())) return false;
  link.ackReceived.store(false);
  if (!channel.WriteReport(PanelStartFrame())) return false;
  if (!AwaitAcknowledgement(channel, link)) return false;

  for (std::uint32_t b = 0; b < pageCount; ++b) {
    port.Progress(ProgressValue::Position, b + 1);
    const auto page = image.Page(b);
    const std::uint32_t sum = PanelPageSum(page);
    WritePageSum(pageSumOutput, sum);
    // Cleared before the header: an acknowledgement that overtakes the raw
    // reports still counts for this page.
    link.ackReceived.store(false);
    if (!channel.WriteReport(PanelBlockHeaderFrame(static_cast<std::uint8_t>(b), sum))) return false;
    for (std::size_t r = 0; r < kRawReportsPerPage; ++r)
      if (!channel.WriteReport(PanelRawReport(page, r))) return false;
    if (!AwaitAcknowledgement(channel, link)) return false;
  }

  channel.clock().Sleep(kPanelSettlePause);
  // The panel restarts into its application; it confirms nothing. A device
  // that left before the order went out never got it: that run failed.
  if (!SendPacket(channel, OrderNormal(kPanelAddress).Packet()) && channel.RunDeviceLost()) return false;
  return true;
}

}  // namespace

bool RunPanelTransfer(LinkedDevice& device, RunEvents& port, const FirmwareImage& image,
                      PanelTransferLink& link, std::ostream* pageSumOutput) {
  const bool done = SendPages(device, port, image, link, pageSumOutput);
  link.transferEnded.store(true);
  port.Log(done ? LOG_UPGRADE_DONE : LOG_UPGRADE_FAILED);
  return done;
}

void RunPanelListener(HidDevice& channel, PanelTransferLink& link) {
  InputData data{};
  Clock& clock = channel.clock();
  while (!link.transferEnded.load()) {
    int length = 0;
    const std::int64_t started = clock.NowMs();
    channel.ReadReport(data, length);
    if (length == -1) return;
    // A closed channel is the removal handler's doing: the device is gone.
    if (!channel.IsOpen() || channel.RunDeviceLost()) return;
    if (length == static_cast<int>(kInputDataSize)) {
      if (IsPanelAcknowledgement(data)) link.ackReceived.store(true);
      continue;
    }
    // An empty completion or a failed read can return at once; give the
    // read's wait back to the clock rather than spin on it.
    const std::int64_t spent = clock.NowMs() - started;
    if (spent < kReportReadWait.count()) clock.Sleep(Millis(kReportReadWait.count() - spent));
  }
}

}  // namespace varlo
