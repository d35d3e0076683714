/*
 * Computes the hashes and checksums of a loaded firmware image without touching a device. The
 * hashes, sizes and refusal are filled for each target; after that the panel gets page sums and
 * the other units get CRCs, and the fields of the other kind keep their defaults.
 */
#include "cli/image_check.h"

#include <cstdio>

#include "protocol/framing.h"
#include "upgrade/maintenance.h"
#include "platform/sha256.h"
#include "upgrade/flash_crc.h"
#include "upgrade/launch.h"
#include "upgrade/panel_transfer.h"

namespace varlo::cli {

ImageCheck CheckImage(int targetIndex, const FirmwareImage& image) {
  ImageCheck check;
  check.fileSize = image.fileSize;
  check.pages = image.PageCount();
  check.padding = image.size - image.fileSize;
  check.fileSha256 = Sha256Hex(std::span(image.bytes.data(), image.fileSize));
  check.imageSha256 = Sha256Hex(std::span(image.bytes.data(), image.size));
  check.refusal = ImageRefusal(targetIndex, image);
  // Without pages, Page(0) has nothing to read and pages - 1 would wrap round to 0xFFFFFFFF.
  if (check.pages == 0) return check;

  if (targetIndex == kPanelTargetIndex) {
    check.firstPageSum = PanelPageSum(image.Page(0));
    check.lastPageSum = PanelPageSum(image.Page(check.pages - 1));
    return check;
  }
  std::vector<std::uint8_t> carried;
  carried.reserve(2 * std::size_t{check.pages});
  for (std::uint32_t page = 0; page < check.pages; ++page) {
    const std::uint16_t crc = PageCrc(image, page);
    // Low byte first: a CRC of 0x1A2B is carried as 2B 1A.
    carried.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    carried.push_back(static_cast<std::uint8_t>(crc >> 8));
    if (page == 0) check.firstPageCrc = crc;
    check.lastPageCrc = crc;
  }
  const std::uint16_t exchanged = Crc16(carried);
  // Exchanges the two bytes of what Crc16 returns: 0x2B1A becomes 0x1A2B.
  check.pageCrcsCrc = static_cast<std::uint16_t>((exchanged << 8) | (exchanged >> 8));
  // Built as the launch builds it, so that --trace shows the very request.
  check.segmentCrcs =
      PrepareFlashCrcCheck(UpgradeTargets[static_cast<std::size_t>(targetIndex)], image).segmentCrcs;
  return check;
}

// The width is a minimum: 0x2B gives "002B", but 0x12345 with four digits gives "12345".
std::string HexWord(std::uint32_t value, int digits) {
  char buf[12];
  std::snprintf(buf, sizeof buf, digits == 8 ? "%08X" : "%04X", static_cast<unsigned>(value));
  return buf;
}

}  // namespace varlo::cli
