// What a firmware file comes to before it reaches a device: the numbers the
// upgrade will send for it and whether the target takes it at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upgrade/firmware_image.h"

namespace varlo::cli {

struct ImageCheck {
  std::uint32_t fileSize = 0;
  std::uint32_t pages = 0;
  std::uint32_t padding = 0;  // 0xFF bytes up to the whole last page
  std::string fileSha256;
  std::string imageSha256;    // the padded image, as the unit's flash will hold it

  // Master, roll and yaw: the page records' CRCs, a CRC-16/MODBUS over all of
  // them as the records carry them (low byte first), and the segment CRCs the
  // flash check asks for.
  std::uint16_t firstPageCrc = 0;
  std::uint16_t lastPageCrc = 0;
  std::uint16_t pageCrcsCrc = 0;
  std::vector<std::uint16_t> segmentCrcs;

  // Control panel: the page sums its transfer sends instead.
  std::uint32_t firstPageSum = 0;
  std::uint32_t lastPageSum = 0;

  // The launch's refusal line (with its "\r\n"), or none when accepted.
  std::optional<std::string_view> refusal;
};

// `image` must be loaded (at least one page); `targetIndex` 0 to 3.
ImageCheck CheckImage(int targetIndex, const FirmwareImage& image);

// "1A2B": four upper-case hex digits, or eight for `digits` 8.
std::string HexWord(std::uint32_t value, int digits = 4);

}  // namespace varlo::cli
