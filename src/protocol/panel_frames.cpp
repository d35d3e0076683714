/*
 * Builds and checks the panel transfer's reports. Host headers and acknowledgements both go
 * through WriteHeaderFrame, so they share one layout. Raw page reports bypass it and carry neither
 * magic bytes nor a report sum; the page sum sent in the block header is what covers their
 * content.
 */
#include "protocol/panel_frames.h"

#include <algorithm>
#include <numeric>

#include "protocol/framing.h"

namespace varlo {

namespace {
constexpr std::size_t kFrameTypeOffset = 2;

// The frame head in data bytes 0.., zeros, and the report sum.
void WriteHeaderFrame(std::span<const std::uint8_t> head, std::span<std::uint8_t, kInputDataSize> data) {
  // Zeros go in before the head, since the sum takes in data bytes 0..59 and leftovers there would
  // be counted.
  std::fill(data.begin(), data.end(), 0);
  std::copy(head.begin(), head.end(), data.begin());
  StoreReportSum(data);
}

OutputReport HeaderReport(std::span<const std::uint8_t> head) {
  OutputReport report{};  // report id 0x00, then the data bytes
  WriteHeaderFrame(head, std::span<std::uint8_t, kInputDataSize>(report.data() + 1, kInputDataSize));
  return report;
}
}  // namespace

// The start value sets the type of the running sum: 1024 bytes of 0xFF add up to 261120, more than
// 16 bits hold.
std::uint32_t PanelPageSum(std::span<const std::uint8_t, kPageSize> page) {
  return std::accumulate(page.begin(), page.end(), std::uint32_t{0});
}

OutputReport PanelStartFrame() {
  const std::uint8_t head[] = {kFrameMagic0, kFrameMagic1, FRAME_PANEL_START};
  return HeaderReport(head);
}

OutputReport PanelBlockHeaderFrame(std::uint8_t page, std::uint32_t pageSum) {
  // A page sum of 261120 (0x0003FC00) travels as 00 03 FC 00 in data bytes 4..7.
  const std::uint8_t head[] = {kFrameMagic0,
                               kFrameMagic1,
                               FRAME_PANEL_BLOCK,
                               page,
                               static_cast<std::uint8_t>(pageSum >> 24),
                               static_cast<std::uint8_t>(pageSum >> 16),
                               static_cast<std::uint8_t>(pageSum >> 8),
                               static_cast<std::uint8_t>(pageSum)};
  static_assert(sizeof head == kPanelBlockSumOffset + 4 && kPanelBlockPageOffset + 1 == kPanelBlockSumOffset);
  return HeaderReport(head);
}

PanelBlockHeader DecodePanelBlockHeader(std::span<const std::uint8_t, kInputDataSize> data) {
  return {data[kPanelBlockPageOffset], ReadBigEndian32(data.subspan<kPanelBlockSumOffset, 4>())};
}

OutputReport PanelRawReport(std::span<const std::uint8_t, kPageSize> page, std::size_t index) {
  OutputReport raw{};
  // `index` must stay below kRawReportsPerPage: index 15 starts at byte 960 and takes the last 64
  // bytes of the page.
  std::copy_n(page.begin() + static_cast<std::ptrdiff_t>(index * kInputDataSize), kInputDataSize, raw.begin() + 1);
  return raw;
}

bool IsPanelAcknowledgement(std::span<const std::uint8_t, kInputDataSize> data) {
  if (data[0] != kFrameMagic0 || data[1] != kFrameMagic1) return false;
  if (data[kFrameTypeOffset] != FRAME_PANEL_START_ACK && data[kFrameTypeOffset] != FRAME_PANEL_BLOCK_ACK)
    return false;
  return ReportSum(data) == StoredReportSum(data);
}

InputData PanelAcknowledgement(std::uint8_t frameType) {
  InputData data{};
  const std::uint8_t head[] = {kFrameMagic0, kFrameMagic1, frameType};
  WriteHeaderFrame(head, data);
  return data;
}

}  // namespace varlo
