/*
 * Maps a command payload to its request name by its destination (byte 0), its command (byte 2)
 * and, behind the boot prefix, its subcommand (byte 3). The names are string literals, so the
 * returned view stays valid after the payload is gone.
 */
#include "protocol/request_names.h"

#include "protocol/command_set.h"

namespace varlo {

std::string_view RequestName(std::span<const std::uint8_t> p) {
  if (p.size() < 3) return "UNKNOWN";
  const std::uint8_t dest = p[0];
  // Without the boot prefix the destination can change the name: E4, any byte, kCmdVersionRequest
  // gives ORDER_VER_REQ_MASTER, while an address not listed gives plain ORDER_VER_REQ.
  if (p[2] != kBootPrefix) {
    switch (p[2]) {
      case kCmdSetMode: return dest == kPanelAddress ? "ORDER_SETMODE_UPDATE" : "ORDER_SETMODE";
      case kCmdModeRequest: return dest == kPanelAddress ? "ORDER_MODE_REQ_BOARD" : "ORDER_MODE_REQ";
      case kCmdVersionRequest:
        switch (dest) {
          case kPanelAddress: return "ORDER_VER_REQ_BOARD";
          case kMasterAddress: return "ORDER_VER_REQ_MASTER";
          case kRollAddress: return "ORDER_VER_REQ_ROLL";
          case kYawAddress: return "ORDER_VER_REQ_YAW";
          default: return "ORDER_VER_REQ";
        }
      default: return "UNKNOWN";
    }
  }
  // Only boot requests need a fourth byte.
  if (p.size() < 4) return "UNKNOWN";
  switch (p[3]) {
    case BOOT_BOOTLOADER: return "ORDER_BOOTLOADER";
    case BOOT_NORMAL: return "ORDER_NORMAL";
    case BOOT_RUN_STATE: return "ORDER_RUN_STATE_REQ";
    case BOOT_FIRMWARE_INFO: return "ORDER_FIRMWARE_INFO";
    case BOOT_ERASE: return "ORDER_ERASE";
    case BOOT_STATE_REQ: return "ORDER_STATE_REQ";
    case BOOT_PAGE_INFO: return "ORDER_PAGE_INFO";
    case BOOT_BLOCK_DATA: return "ORDER_BLOCK_DATA";
    case BOOT_WRITE: return "ORDER_WRITE";
    case BOOT_CRC_CHECK: return "ORDER_CRC_CHECK";
    default: return "UNKNOWN";
  }
}

}  // namespace varlo
