#include "upgrade/panel_transfer.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <ostream>

namespace varlo {

namespace {

constexpr std::size_t kFrameTypeOffset = 2;
constexpr std::size_t kBlockPageOffset = 3;
constexpr std::size_t kBlockSumOffset = 4;

OutputReport WithSum(std::span<const std::uint8_t> head) {
  OutputReport report{};  // report id 0x00, then the data bytes
  std::copy(head.begin(), head.end(), report.begin() + 1);
  StoreReportSum(std::span<std::uint8_t, kInputDataSize>(report.data() + 1, kInputDataSize));
  return report;
}

std::uint32_t StoredSum(std::span<const std::uint8_t, kInputDataSize> data) {
  return static_cast<std::uint32_t>(data[kSumOffset]) << 24 | static_cast<std::uint32_t>(data[kSumOffset + 1]) << 16 |
         static_cast<std::uint32_t>(data[kSumOffset + 2]) << 8 | static_cast<std::uint32_t>(data[kSumOffset + 3]);
}

// Tests the flag, sleeping between tests, for at most kAckPollSleeps sleeps.
bool AwaitAcknowledgement(Clock& clock, const PanelTransferLink& link) {
  for (int sleeps = 0; !link.ackReceived.load(); ++sleeps) {
    if (sleeps == kAckPollSleeps) return false;
    clock.Sleep(kAckPollPause);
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

bool SendPages(DeviceContext& device, DialogPort& port, const FirmwareImage& image, PanelTransferLink& link,
               std::ostream* pageSumOutput) {
  HidDevice& channel = device.mainChannel;
  const std::uint32_t pageCount = image.loaded ? image.PageCount() : 0;
  if (pageCount == 0 || pageCount > kMaxPanelTransferPages) return false;

  port.SendProgress(PROGRESS_SET_RANGE, pageCount);
  port.SendProgress(PROGRESS_SET_POS, 1);
  if (!channel.WriteReport(PreambleReport())) return false;
  link.ackReceived.store(false);
  if (!channel.WriteReport(PanelStartFrame())) return false;
  if (!AwaitAcknowledgement(channel.clock(), link)) return false;

  for (std::uint32_t b = 0; b < pageCount; ++b) {
    port.SendProgress(PROGRESS_SET_POS, b + 1);
    const auto page = image.Page(b);
    const std::uint32_t sum = PanelPageSum(page);
    WritePageSum(pageSumOutput, sum);
    // Cleared before the header: an acknowledgement that overtakes the raw
    // reports still counts for this page.
    link.ackReceived.store(false);
    if (!channel.WriteReport(PanelBlockHeaderFrame(static_cast<std::uint8_t>(b), sum))) return false;
    for (std::size_t r = 0; r < kRawReportsPerPage; ++r) {
      OutputReport raw{};
      std::copy_n(page.begin() + static_cast<std::ptrdiff_t>(r * kInputDataSize), kInputDataSize, raw.begin() + 1);
      if (!channel.WriteReport(raw)) return false;
    }
    if (!AwaitAcknowledgement(channel.clock(), link)) return false;
  }

  channel.clock().Sleep(kPanelSettlePause);
  // The panel restarts into its application; it confirms nothing.
  SendPacket(channel, OrderNormal(kPanelAddress).Packet());
  return true;
}

}  // namespace

std::uint32_t PanelPageSum(std::span<const std::uint8_t, kPageSize> page) {
  return std::accumulate(page.begin(), page.end(), std::uint32_t{0});
}

OutputReport PanelStartFrame() {
  const std::uint8_t head[] = {kFrameMagic0, kFrameMagic1, FRAME_PANEL_START};
  return WithSum(head);
}

OutputReport PanelBlockHeaderFrame(std::uint8_t page, std::uint32_t pageSum) {
  const std::uint8_t head[] = {kFrameMagic0,
                               kFrameMagic1,
                               FRAME_PANEL_BLOCK,
                               page,
                               static_cast<std::uint8_t>(pageSum >> 24),
                               static_cast<std::uint8_t>(pageSum >> 16),
                               static_cast<std::uint8_t>(pageSum >> 8),
                               static_cast<std::uint8_t>(pageSum)};
  static_assert(sizeof head == kBlockSumOffset + 4 && kBlockPageOffset + 1 == kBlockSumOffset);
  return WithSum(head);
}

bool IsPanelAcknowledgement(std::span<const std::uint8_t, kInputDataSize> data) {
  if (data[0] != kFrameMagic0 || data[1] != kFrameMagic1) return false;
  if (data[kFrameTypeOffset] != FRAME_PANEL_START_ACK && data[kFrameTypeOffset] != FRAME_PANEL_BLOCK_ACK)
    return false;
  return ReportSum(data) == StoredSum(data);
}

bool RunPanelTransfer(DeviceContext& device, DialogPort& port, const FirmwareImage& image,
                      PanelTransferLink& link, std::ostream* pageSumOutput) {
  const bool done = SendPages(device, port, image, link, pageSumOutput);
  link.transferEnded.store(true);
  device.busy.store(false);
  port.PostLog(done ? LOG_UPGRADE_DONE : LOG_UPGRADE_FAILED);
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
    if (!channel.IsOpen()) return;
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
