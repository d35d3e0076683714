// In-memory firmware images for the upgrade tests.
#pragma once

#include <cstdint>

#include "upgrade/firmware_image.h"

namespace varlo::test {

// `pages` pages of bytes that differ from page to page and from chunk to
// chunk, so a misplaced chunk or page shows in the flash and in every CRC.
inline FirmwareImage PatternImage(std::uint32_t pages, std::uint32_t seed = 1) {
  FirmwareImage image;
  image.size = pages * static_cast<std::uint32_t>(kPageSize);
  image.bytes.resize(image.size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : image.bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  image.loaded = pages > 0;
  return image;
}

// `pages` pages all holding `fill`.
inline FirmwareImage FilledImage(std::uint32_t pages, std::uint8_t fill) {
  FirmwareImage image;
  image.size = pages * static_cast<std::uint32_t>(kPageSize);
  image.bytes.assign(image.size, fill);
  image.loaded = pages > 0;
  return image;
}

}  // namespace varlo::test
