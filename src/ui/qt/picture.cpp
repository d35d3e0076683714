#include "ui/qt/picture.h"

namespace varlo::qt {

void PremultiplyAlpha(std::uint8_t* bits, int width, int height, std::ptrdiff_t pitch, int bitsPerPixel) {
  if (bits == nullptr || width <= 0 || bitsPerPixel != 32) return;
  for (int x = 0; x < width; ++x) {
    for (int y = 0; y < height; ++y) {
      std::uint8_t* pixel = bits + y * pitch + x * (bitsPerPixel / 8);
      const unsigned alpha = pixel[3];
      for (int channel = 0; channel < 3; ++channel)
        pixel[channel] = static_cast<std::uint8_t>(pixel[channel] * alpha / 255);
    }
  }
}

QImage LoadPicture(const QString& path) {
  QImage loaded(path, "PNG");
  if (loaded.isNull()) return {};
  // Byte-ordered red, green, blue, alpha on every machine: the colour bytes
  // are scaled alike, so only the place of alpha matters to the conversion,
  // and our own integer rounding replaces the toolkit's.
  QImage pixels = loaded.convertToFormat(QImage::Format_RGBA8888);
  PremultiplyAlpha(pixels.bits(), pixels.width(), pixels.height(), pixels.bytesPerLine(), pixels.depth());
  pixels.reinterpretAsFormat(QImage::Format_RGBA8888_Premultiplied);
  // Drawn at its own size in logical pixels, also on a screen of ratio 2.
  pixels.setDevicePixelRatio(1.0);
  return pixels;
}

}  // namespace varlo::qt
