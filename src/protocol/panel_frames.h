// The control panel's own firmware transfer on the wire: framed start and
// page-header reports, raw data reports, and the acknowledgements. None of
// them is a command frame: a header is AA 55, the type, its fields, zeros and
// the report sum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/hid_backend.h"
#include "protocol/command_set.h"

namespace varlo {

// The page count and page index travel in one byte each.
inline constexpr std::uint32_t kMaxPanelTransferPages = 255;
inline constexpr std::size_t kRawReportsPerPage = kPageSize / kInputDataSize;  // 16

// The 32-bit sum of a page's bytes taken as unsigned values.
std::uint32_t PanelPageSum(std::span<const std::uint8_t, kPageSize> page);

// AA 55 04, page b, its sum big-endian.
struct PanelBlockHeader {
  std::uint8_t page = 0;
  std::uint32_t pageSum = 0;
};
inline constexpr std::size_t kPanelBlockPageOffset = 3;
inline constexpr std::size_t kPanelBlockSumOffset = 4;

// The reports the host builds; data bytes without information stay zero.
OutputReport PanelStartFrame();
OutputReport PanelBlockHeaderFrame(std::uint8_t page, std::uint32_t pageSum);
// The header's fields, read back (the emulator's side); the type and sum are
// checked by whoever reads the report.
PanelBlockHeader DecodePanelBlockHeader(std::span<const std::uint8_t, kInputDataSize> data);

// One raw data report: report id 0, then 64 bytes of the page as they are.
OutputReport PanelRawReport(std::span<const std::uint8_t, kPageSize> page, std::size_t index);

// AA 55, type 03 or 05, and a valid report sum.
bool IsPanelAcknowledgement(std::span<const std::uint8_t, kInputDataSize> data);
// The acknowledgement of `frameType` (FRAME_PANEL_START_ACK or _BLOCK_ACK).
InputData PanelAcknowledgement(std::uint8_t frameType);

}  // namespace varlo
