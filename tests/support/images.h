// The one maker of in-memory firmware images for the tests.
#pragma once

#include <algorithm>
#include <cstdint>

#include "upgrade/firmware_image.h"

namespace varlo::test {

struct ImageShape {
  std::uint32_t seed = 1;     // another seed, other bytes
  std::uint32_t shortBy = 0;  // the file ends this many bytes before the last page does
};

// `pages` pages of bytes that differ from page to page and from chunk to
// chunk, so a misplaced chunk or page shows in the flash, in every CRC and in
// every page sum. A file cut short is padded with 0xFF, as a loaded one is.
inline FirmwareImage PatternImage(std::uint32_t pages, ImageShape shape = {}) {
  FirmwareImage image;
  image.size = pages * static_cast<std::uint32_t>(kPageSize);
  image.bytes.resize(image.size);
  std::uint32_t x = shape.seed * 2654435761u + 1;
  for (auto& b : image.bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  std::fill(image.bytes.end() - std::min<std::ptrdiff_t>(shape.shortBy, image.size), image.bytes.end(),
            std::uint8_t{0xFF});
  image.loaded = pages > 0;
  image.filePath = "fw/test.bin";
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
