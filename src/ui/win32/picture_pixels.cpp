/*
 * Scales a bitmap's colour bytes by their alpha in place and finds the corner of a centred icon.
 */
#include "ui/win32/picture_pixels.h"

#include <cstddef>

namespace varlo::win32 {

void PremultiplyAlpha(const PixelView& picture) {
  if (picture.bits == nullptr || picture.width <= 0 || picture.bitsPerPixel != 32) return;
  const std::ptrdiff_t bytesPerPixel = picture.bitsPerPixel / 8;
  for (int x = 0; x < picture.width; ++x) {
    for (int y = 0; y < picture.height; ++y) {
      std::uint8_t* pixel = picture.bits + static_cast<std::ptrdiff_t>(y) * picture.pitch + x * bytesPerPixel;
      const unsigned alpha = pixel[3];
      // Blue 200 at alpha 128 becomes 200 * 128 / 255 = 100.
      for (int channel = 0; channel < 3; ++channel)
        pixel[channel] = static_cast<std::uint8_t>(pixel[channel] * alpha / 255U);
    }
  }
}

IconOrigin CentredIconOrigin(int clientWidth, int clientHeight, int iconWidth, int iconHeight) {
  // Client 101, icon 32: (101 - 32 + 1) / 2 = 35 before it, 34 after.
  return {(clientWidth - iconWidth + 1) / 2, (clientHeight - iconHeight + 1) / 2};
}

}  // namespace varlo::win32
