// Firmware images built in memory for the transfer and launch tests.
#pragma once

#include <cstdint>

#include "upgrade/firmware_image.h"

namespace varlo::test {

// `pages` whole pages of a recognisable pattern, the last one cut short by
// `shortBy` bytes and padded with 0xFF the way a loaded file is.
inline FirmwareImage PatternImage(std::uint32_t pages, std::uint32_t shortBy = 0) {
  FirmwareImage image;
  image.loaded = true;
  image.size = pages * static_cast<std::uint32_t>(kPageSize);
  image.bytes.assign(image.size, 0xFF);
  for (std::uint32_t i = 0; i + shortBy < image.size; ++i)
    image.bytes[i] = static_cast<std::uint8_t>((i * 7 + i / kPageSize) & 0xFF);
  image.filePath = "fw/test.bin";
  return image;
}

}  // namespace varlo::test
