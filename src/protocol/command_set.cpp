/*
 * Builds request payloads byte by byte, and the leading bytes their replies must show. Addressed
 * requests start with target and host; replies carry the two swapped, so a reply that echoes its
 * request is made by building the request and swapping bytes 0 and 1. Matches judges a received
 * reply and Result picks out the byte behind the lead; they are independent, so a caller needs
 * Matches first. The builders keep no state.
 */
#include "protocol/command_set.h"

#include <algorithm>

namespace varlo {

namespace {
std::uint8_t Hi(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
std::uint8_t Lo(std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); }

// The result stands right behind the lead, so its index is the lead's size: 3 for the lead E6 T
// 03.
ExpectedReply WithResult(Payload lead) {
  ExpectedReply reply;
  reply.resultIndex = lead.size;
  reply.lead = lead;
  return reply;
}

// Leaves resultIndex empty, so Result gives nothing for such a reply, however long it is.
ExpectedReply Leading(Payload lead) {
  ExpectedReply reply;
  reply.lead = lead;
  return reply;
}
}  // namespace

// Push does not check for room, so the list must not exceed kMaxPayload bytes.
Payload::Payload(std::initializer_list<std::uint8_t> init) {
  for (std::uint8_t b : init) Push(b);
}

bool Payload::operator==(const Payload& other) const {
  return size == other.size && std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size), other.bytes.begin());
}

// A reply longer than the lead passes unless exactLength is set; a run-state reply with its 4-byte
// lead must be 5 bytes. Without exactLength a reply that ends with the lead matches too, and
// Result then gives nothing.
bool ExpectedReply::Matches(std::span<const std::uint8_t> reply) const {
  if (reply.size() < lead.size) return false;
  if (exactLength && reply.size() != lead.size + 1) return false;
  return std::equal(lead.bytes.begin(), lead.bytes.begin() + static_cast<std::ptrdiff_t>(lead.size), reply.begin());
}

std::optional<std::uint8_t> ExpectedReply::Result(std::span<const std::uint8_t> reply) const {
  if (!resultIndex || reply.size() <= *resultIndex) return std::nullopt;
  return reply[*resultIndex];
}

Payload OrderSetModeUpdate() { return {kPanelAddress, kHostAddress, kCmdSetMode, kPanelUpdateMode}; }
Payload OrderModeReqBoard() { return {kPanelAddress, kHostAddress, kCmdModeRequest}; }
ExpectedReply OrderModeReqBoardReply() { return WithResult({kHostAddress, kPanelAddress, kCmdModeReport}); }
Payload OrderVerReq(std::uint8_t unit) { return {unit, kHostAddress, kCmdVersionRequest}; }
ExpectedReply OrderVerReqReply(std::uint8_t unit) { return Leading({kHostAddress, unit, kCmdVersionReport}); }
Payload OrderModeReq(std::uint8_t target) { return {target, kHostAddress, kCmdModeRequest}; }
ExpectedReply OrderModeReqReply(std::uint8_t target) { return WithResult({kHostAddress, target, kCmdModeReport}); }

Payload OrderBootloader(std::uint8_t target) { return {target, kHostAddress, kBootPrefix, BOOT_BOOTLOADER}; }
Payload OrderNormal(std::uint8_t target) { return {target, kHostAddress, kBootPrefix, BOOT_NORMAL}; }
Payload OrderRunStateReq(std::uint8_t target) { return {target, kHostAddress, kBootPrefix, BOOT_RUN_STATE}; }

ExpectedReply OrderRunStateRes(std::uint8_t target) {
  ExpectedReply reply = WithResult({kHostAddress, target, kBootPrefix, BOOT_RUN_STATE});
  reply.exactLength = true;
  return reply;
}

// The page count travels high byte first, followed by the chunk geometry: 300 pages (0x012C) end
// the payload with 01 2C 10 40.
Payload OrderFirmwareInfo(std::uint8_t target, std::uint16_t pageCount) {
  return {target, kHostAddress, kBootPrefix, BOOT_FIRMWARE_INFO, Hi(pageCount), Lo(pageCount),
          static_cast<std::uint8_t>(kChunkSize), static_cast<std::uint8_t>(kChunksPerPage)};
}

// The unit repeats all 8 request bytes with the addresses swapped, which puts the result at index
// 8. A different page count or geometry in the reply fails the match.
ExpectedReply OrderFirmwareInfoReply(std::uint8_t target, std::uint16_t pageCount) {
  Payload lead = OrderFirmwareInfo(target, pageCount);
  std::swap(lead.bytes[0], lead.bytes[1]);
  return WithResult(lead);
}

// Here the page count stands at bytes 6 and 7, behind two zero bytes, not at 4 and 5 as in
// OrderFirmwareInfo.
Payload OrderErase(std::uint8_t target, std::uint16_t pageCount) {
  return {target, kHostAddress, kBootPrefix, BOOT_ERASE, 0x00, 0x00, Hi(pageCount), Lo(pageCount)};
}

ExpectedReply OrderEraseRes(std::uint8_t target, std::uint16_t pageCount) {
  Payload lead = OrderErase(target, pageCount);
  std::swap(lead.bytes[0], lead.bytes[1]);
  return WithResult(lead);
}

Payload OrderStateReq(std::uint8_t target) { return {target, kHostAddress, kBootPrefix, BOOT_STATE_REQ}; }

ExpectedReply UnaddressedBootloaderReport() {
  return Leading({kHostAddress, 0x00, kBootPrefix, BOOT_RUN_STATE, kUnitBootloaderMode});
}

// Page and CRC differ in byte order: page 0x0102 with CRC 0xABCD travels as 01 02 CD AB.
Payload OrderPageInfo(std::uint8_t target, std::uint16_t page, std::uint16_t pageCrc) {
  // The CRC travels low byte first.
  return {target, kHostAddress, kBootPrefix, BOOT_PAGE_INFO, Hi(page), Lo(page), Lo(pageCrc), Hi(pageCrc)};
}

ExpectedReply OrderPageInfoEcho(const Payload& pageRecord) {
  Payload lead = pageRecord;
  std::swap(lead.bytes[0], lead.bytes[1]);
  return Leading(lead);
}

Payload OrderBlockData(std::uint8_t target, std::uint8_t chunkIndex,
                       std::span<const std::uint8_t, kChunkSize> data) {
  Payload p{target, kHostAddress, kBootPrefix, BOOT_BLOCK_DATA, chunkIndex};
  for (std::uint8_t b : data) p.Push(b);
  return p;
}

Payload BareChunk(std::span<const std::uint8_t, kChunkSize> data) {
  Payload p;
  for (std::uint8_t b : data) p.Push(b);
  return p;
}

// Checks the first four bytes alone; the caller has to check the length before it reads the page
// and the bitmap behind them.
ExpectedReply OrderBlockDataResHeader(std::uint8_t target) {
  return Leading({kHostAddress, target, kBootPrefix, BOOT_BLOCK_DATA});
}

Payload OrderWrite(std::uint8_t target, std::uint16_t page) {
  return {target, kHostAddress, kBootPrefix, BOOT_WRITE, Hi(page), Lo(page)};
}

ExpectedReply OrderWriteReply(std::uint8_t target, std::uint16_t page) {
  Payload lead = OrderWrite(target, page);
  std::swap(lead.bytes[0], lead.bytes[1]);
  return WithResult(lead);
}

namespace {
// Lead bytes shared by the request and its reply: A B AA 0A Lhi Llo k CRCs.
std::optional<Payload> CrcCheckBytes(std::uint8_t first, std::uint8_t second, std::uint16_t lastPage,
                                     std::span<const std::uint16_t> segmentCrcs, std::size_t room) {
  // Seven bytes come before the CRCs and each CRC takes two. With 53 bytes of room, 23 segments
  // fit exactly (7 + 46). The second test keeps the count within its single byte.
  if (7 + 2 * segmentCrcs.size() > room || segmentCrcs.size() > 0xFF) return std::nullopt;
  Payload p{first, second, kBootPrefix, BOOT_CRC_CHECK, Hi(lastPage), Lo(lastPage),
            static_cast<std::uint8_t>(segmentCrcs.size())};
  for (std::uint16_t crc : segmentCrcs) {
    p.Push(Lo(crc));
    p.Push(Hi(crc));
  }
  return p;
}
}  // namespace

std::optional<Payload> OrderCrcCheck(std::uint8_t target, std::uint16_t lastPage,
                                     std::span<const std::uint16_t> segmentCrcs) {
  return CrcCheckBytes(target, kHostAddress, lastPage, segmentCrcs, kMaxPayload);
}

std::optional<ExpectedReply> OrderCrcCheckRes(std::uint8_t target, std::uint16_t lastPage,
                                              std::span<const std::uint16_t> segmentCrcs) {
  // The result byte must fit behind the lead bytes.
  auto lead = CrcCheckBytes(kHostAddress, target, lastPage, segmentCrcs, kMaxPayload - 1);
  // Room here is 52 bytes, so 22 segments (51 bytes) are the limit. With 23, OrderCrcCheck still
  // gives a request but there is no expected reply.
  if (!lead) return std::nullopt;
  return WithResult(*lead);
}

// Rounds up to a multiple of kPageSize: 1025 bytes become 2048, while 0 and 1024 stay as they are.
void PadToWholePages(std::vector<std::uint8_t>& image) {
  constexpr std::uint8_t kErased = 0xFF;
  image.resize((image.size() + kPageSize - 1) / kPageSize * kPageSize, kErased);
}

// The first byte is the most significant, so chunk 0 is the lowest bit of the last byte: seven
// zero bytes and 05 mean chunks 0 and 2.
std::uint64_t ReadBitmap(std::span<const std::uint8_t, 8> bytes) {
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

// Fills from the last byte back to the first, so that ReadBitmap returns the same value.
void WriteBitmap(std::uint64_t bitmap, std::span<std::uint8_t, 8> bytes) {
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bitmap & 0xFF);
    bitmap >>= 8;
  }
}

}  // namespace varlo
