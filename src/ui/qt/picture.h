// The logo and link-state pictures: PNG files turned into 32-bit pixels with
// premultiplied alpha, drawn at their own size at the top-left of an area.
#pragma once

#include <QImage>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace varlo::qt {

// Each pixel's four bytes in memory order blue, green, red, alpha: colour
// bytes become (value × alpha) / 255, the remainder dropped; alpha stays.
// Only 32-bit pixels are touched; an empty picture (width 0) is left alone.
void PremultiplyAlpha(std::uint8_t* bits, int width, int height, std::ptrdiff_t pitch, int bitsPerPixel);

// Loads a PNG and premultiplies it as above. A missing or undecodable file
// gives a null image, which draws nothing.
QImage LoadPicture(const QString& path);

}  // namespace varlo::qt
