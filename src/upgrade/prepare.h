// Everything one upgrade run of a master, roll or yaw unit sends, built once
// at launch from the target address and the held image. The worker only
// reads it; nothing in it changes while the worker runs.
#pragma once

#include <cstdint>
#include <vector>

#include "upgrade/run_events.h"
#include "protocol/command_set.h"
#include "upgrade/firmware_image.h"
#include "upgrade/flash_crc.h"

namespace varlo {

struct PreparedUpgrade {
  std::uint8_t target = 0;
  std::uint32_t pageCount = 0;

  // ORDER_PAGE_INFO of every page: T E6 AA 07 Phi Plo Clo Chi.
  std::vector<Payload> pageRecords;
  FlashCrcCheck crcCheck;

  Payload bootloader;
  Payload normal;
  Payload modeReq;
  ExpectedReply modeReqReply;
  Payload runStateReq;
  ExpectedReply runStateRes;
  Payload stateReq;
  Payload firmwareInfo;
  ExpectedReply firmwareInfoReply;
  Payload erase;
  ExpectedReply eraseRes;
  ExpectedReply blockDataResHeader;  // E6 T AA 08
};

// Resets the progress position to 0 and builds the run's
// packets for unit `target`; the flash check goes to the debug trace.
PreparedUpgrade PrepareUpgrade(std::uint8_t target, const FirmwareImage& image, RunEvents& port);

}  // namespace varlo
