/*
 * Builds the page records, flash check, requests and expected replies of a unit's upgrade in one
 * pass over the image, so the later steps only pick them up. Nothing is sent to the device here.
 */
#include "upgrade/prepare.h"

namespace varlo {

PreparedUpgrade PrepareUpgrade(std::uint8_t target, const FirmwareImage& image, RunEvents& port) {
  port.Progress(ProgressValue::Position, 0);

  PreparedUpgrade prepared;
  prepared.target = target;
  // An image that is not loaded counts as zero pages, which leaves the page records empty.
  prepared.pageCount = image.loaded ? image.PageCount() : 0;
  // At most 1024 pages, so the count and every page index fit 16 bits.
  const auto pages16 = static_cast<std::uint16_t>(prepared.pageCount);

  prepared.pageRecords.reserve(prepared.pageCount);
  // Pages are added in ascending order because the page steps look a record up by page number:
  // three pages give records 0, 1 and 2.
  for (std::uint32_t page = 0; page < prepared.pageCount; ++page)
    prepared.pageRecords.push_back(
        OrderPageInfo(target, static_cast<std::uint16_t>(page), PageCrc(image, page)));

  prepared.crcCheck = PrepareFlashCrcCheck(target, image);

  prepared.bootloader = OrderBootloader(target);
  prepared.normal = OrderNormal(target);
  prepared.modeReq = OrderModeReq(target);
  prepared.modeReqReply = OrderModeReqReply(target);
  prepared.runStateReq = OrderRunStateReq(target);
  prepared.runStateRes = OrderRunStateRes(target);
  prepared.stateReq = OrderStateReq(target);
  prepared.firmwareInfo = OrderFirmwareInfo(target, pages16);
  prepared.firmwareInfoReply = OrderFirmwareInfoReply(target, pages16);
  prepared.erase = OrderErase(target, pages16);
  prepared.eraseRes = OrderEraseRes(target, pages16);
  prepared.blockDataResHeader = OrderBlockDataResHeader(target);
  return prepared;
}

}  // namespace varlo
