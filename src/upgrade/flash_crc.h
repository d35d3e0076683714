// The flash check after the last page: one CRC-16 per segment of 32 pages,
// sent to the unit, which answers whether its flash matches them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/command_set.h"
#include "upgrade/firmware_image.h"

namespace varlo {

// The largest image whose check can be answered: 22 segments. With 23 the
// request still fits a packet (7 + 2k = 53 bytes) but the reply would need
// 54, so such an image can be written but never verified.
inline constexpr std::uint32_t kMaxVerifiablePages = 22 * kPagesPerSegment;

// CRC-16/MODBUS of every segment of the padded image, in segment order, each
// as a plain 16-bit value; the last segment holds the 1 to 32 pages left.
std::vector<std::uint16_t> SegmentCrcs(const FirmwareImage& image);

// ORDER_CRC_CHECK for one run and the reply it must bring back.
struct FlashCrcCheck {
  std::vector<std::uint16_t> segmentCrcs;
  // The whole request payload, also when it is too long to be sent: the
  // trace shows what the unit was meant to check.
  std::vector<std::uint8_t> requestBytes;
  std::optional<Payload> request;      // none when it cannot fit a packet (over 23 segments)
  std::optional<ExpectedReply> reply;  // none when no reply can carry its result (over 22)
};

// Builds the check for `target` and writes it to the debug trace.
FlashCrcCheck PrepareFlashCrcCheck(std::uint8_t target, const FirmwareImage& image);

}  // namespace varlo
