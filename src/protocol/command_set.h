// Every request the updater sends to a unit and every reply it accepts, byte
// for byte. Stateless builders: the upgrade prepares its packets from them at
// launch, the maintenance actions and the emulator use them as they are.
// Every builder's reply says where its result byte stands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "protocol/framing.h"
#include "protocol/run_state.h"
#include "protocol/units.h"

namespace varlo {

// Firmware geometry.
inline constexpr std::size_t kPageSize = 1024;
inline constexpr std::size_t kChunkSize = 16;
inline constexpr std::size_t kChunksPerPage = 64;
inline constexpr std::size_t kPagesPerSegment = 32;

// Turns a firmware file into the image a unit's flash holds after the
// upgrade: the file, then erased flash (0xFF) to the end of its last page.
// An empty file stays empty. Throws what std::vector::resize throws.
void PadToWholePages(std::vector<std::uint8_t>& image);

// Plain command codes.
inline constexpr std::uint8_t kCmdSetMode = 0x01;
inline constexpr std::uint8_t kCmdModeRequest = 0x02;
inline constexpr std::uint8_t kCmdModeReport = 0x03;
inline constexpr std::uint8_t kCmdVersionRequest = 0x04;
inline constexpr std::uint8_t kCmdVersionReport = 0x05;

// Boot-loader commands: byte 2 is 0xAA, byte 3 one of these.
inline constexpr std::uint8_t kBootPrefix = 0xAA;
enum BootCommand : std::uint8_t {
  BOOT_BOOTLOADER = 0x01,
  BOOT_NORMAL = 0x02,
  BOOT_RUN_STATE = 0x03,
  BOOT_FIRMWARE_INFO = 0x04,
  BOOT_ERASE = 0x05,
  BOOT_STATE_REQ = 0x06,
  BOOT_PAGE_INFO = 0x07,
  BOOT_BLOCK_DATA = 0x08,
  BOOT_WRITE = 0x09,
  BOOT_CRC_CHECK = 0x0A,
};

inline constexpr std::uint8_t kPanelUpdateMode = 0x01;     // ORDER_SETMODE_UPDATE sets it
inline constexpr std::uint8_t kUnitBootloaderMode = 0x10;  // ORDER_MODE_REQ answer in the boot loader

// A payload of 0 to 53 bytes, held without allocation.
struct Payload {
  std::array<std::uint8_t, kMaxPayload> bytes{};
  std::size_t size = 0;

  Payload() = default;
  Payload(std::initializer_list<std::uint8_t> init);
  void Push(std::uint8_t b) { bytes[size++] = b; }
  std::span<const std::uint8_t> View() const { return {bytes.data(), size}; }
  CommandPacket Packet() const { return MakePacket(View()); }
  bool operator==(const Payload& other) const;
};

// What a reply must begin with, and where its result byte stands.
struct ExpectedReply {
  Payload lead;
  std::optional<std::size_t> resultIndex;  // the byte right after `lead`, when the reply has one
  bool exactLength = false;                // the reply is exactly `lead.size` + 1 bytes (run state)

  // The leading bytes match (and the length, where it is exact).
  bool Matches(std::span<const std::uint8_t> reply) const;
  // The result byte, when the reply is long enough to hold it.
  std::optional<std::uint8_t> Result(std::span<const std::uint8_t> reply) const;
};

// Plain commands.
Payload OrderSetModeUpdate();                 // E3 E6 01 01
Payload OrderModeReqBoard();                  // E3 E6 02
ExpectedReply OrderModeReqBoardReply();       // E6 E3 03, then m
Payload OrderVerReq(std::uint8_t unit);       // unit E6 04
ExpectedReply OrderVerReqReply(std::uint8_t unit);  // E6 unit 05, version bytes 3..8
Payload OrderModeReq(std::uint8_t target);    // T E6 02
ExpectedReply OrderModeReqReply(std::uint8_t target);  // E6 T 03, then m

// Boot-loader commands.
Payload OrderBootloader(std::uint8_t target);
Payload OrderNormal(std::uint8_t target);
Payload OrderRunStateReq(std::uint8_t target);
ExpectedReply OrderRunStateRes(std::uint8_t target);  // exactly E6 T AA 03 s
Payload OrderFirmwareInfo(std::uint8_t target, std::uint16_t pageCount);
ExpectedReply OrderFirmwareInfoReply(std::uint8_t target, std::uint16_t pageCount);
Payload OrderErase(std::uint8_t target, std::uint16_t pageCount);
ExpectedReply OrderEraseRes(std::uint8_t target, std::uint16_t pageCount);
Payload OrderStateReq(std::uint8_t target);
// E6 00 AA 03 10: a run-state report from address 00 that names the boot-loader
// mode (10); step 5 of the upgrade takes it as a reason to ask again.
ExpectedReply UnaddressedBootloaderReport();

// PageRecord: T E6 AA 07 Phi Plo Clo Chi; its echo swaps the two addresses.
Payload OrderPageInfo(std::uint8_t target, std::uint16_t page, std::uint16_t pageCrc);
ExpectedReply OrderPageInfoEcho(const Payload& pageRecord);

Payload OrderBlockData(std::uint8_t target, std::uint8_t chunkIndex,
                       std::span<const std::uint8_t, kChunkSize> data);
Payload BareChunk(std::span<const std::uint8_t, kChunkSize> data);
// The header E6 T AA 08 of every ORDER_BLOCK_DATA_RES; page at 4..5, bitmap at 6..13.
ExpectedReply OrderBlockDataResHeader(std::uint8_t target);
inline constexpr std::size_t kBlockDataResPageOffset = 4;
inline constexpr std::size_t kBlockDataResBitmapOffset = 6;
inline constexpr std::size_t kBlockDataResLength = 14;

Payload OrderWrite(std::uint8_t target, std::uint16_t page);
ExpectedReply OrderWriteReply(std::uint8_t target, std::uint16_t page);

// ORDER_CRC_CHECK for pages 0..lastPage with one CRC per segment; no value
// when the request would not fit a packet (more than 23 segments).
std::optional<Payload> OrderCrcCheck(std::uint8_t target, std::uint16_t lastPage,
                                     std::span<const std::uint16_t> segmentCrcs);
// The expected leading bytes of ORDER_CRC_CHECK_RES; its result byte at 7 + 2k
// can only travel while 8 + 2k bytes fit a packet.
std::optional<ExpectedReply> OrderCrcCheckRes(std::uint8_t target, std::uint16_t lastPage,
                                              std::span<const std::uint16_t> segmentCrcs);

// Big-endian 64-bit chunk bitmap: bit i set means chunk i arrived.
std::uint64_t ReadBitmap(std::span<const std::uint8_t, 8> bytes);
void WriteBitmap(std::uint64_t bitmap, std::span<std::uint8_t, 8> bytes);
inline constexpr std::uint64_t kAllChunks = ~std::uint64_t{0};

}  // namespace varlo
