/*
 * Packs a payload of 1 to 53 bytes into a fixed-size report and unpacks it again. A CommandPacket
 * holds start byte, length and payload; EncodeFrame sets it behind the magic bytes and frame type,
 * then adds a CRC over the payload, zero fill and a byte sum. DecodeFrame tests the magic and the
 * sum before it relies on the length or the CRC.
 */
#include "protocol/framing.h"

#include <algorithm>

namespace varlo {

namespace {
constexpr std::size_t kBodyOffset = 3;  // data byte of 0x68

// Each entry is the result of eight shift steps with the reflected polynomial 0xA001, so Crc16
// needs one lookup per byte; entry 1 comes out as 0xC0C1.
std::array<std::uint16_t, 256> MakeModbusTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>((crc & 1U) ? (crc >> 1) ^ 0xA001U : crc >> 1);
    table[i] = crc;
  }
  return table;
}
}  // namespace

bool BuildPacket(CommandPacket& packet, std::span<const std::uint8_t> payload) {
  const std::size_t n = std::min(payload.size(), kMaxPayload);
  packet.bytes[0] = kPacketStart;
  // An oversized payload is not refused here: the copy stops at kMaxPayload but the length byte
  // keeps the real size, capped at 255. A 54-byte payload is thus stored with length 54, which
  // EncodeFrame rejects, so it is not sent cut short.
  packet.bytes[1] = static_cast<std::uint8_t>(payload.size() > 0xFF ? 0xFF : payload.size());
  std::copy_n(payload.begin(), n, packet.bytes.begin() + 2);
  return true;
}

CommandPacket MakePacket(std::span<const std::uint8_t> payload) {
  CommandPacket packet;
  BuildPacket(packet, payload);
  return packet;
}

CommandPacket MakePacket(std::initializer_list<std::uint8_t> payload) {
  return MakePacket(std::span<const std::uint8_t>(payload.begin(), payload.size()));
}

// Returns the usual Modbus value with its bytes swapped: 0x4B37 comes back as 0x374B. Empty data
// gives 0xFFFF.
std::uint16_t Crc16(std::span<const std::uint8_t> data) {
  static const auto table = MakeModbusTable();
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t byte : data)
    crc = static_cast<std::uint16_t>((crc >> 8) ^ table[(crc ^ byte) & 0xFFU]);
  // The first byte on the wire is the CRC's low byte; keep it as the high byte.
  return static_cast<std::uint16_t>((crc << 8) | (crc >> 8));
}

std::uint32_t ReportSum(std::span<const std::uint8_t, kInputDataSize> data) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < kSumCoveredBytes; ++i) sum += data[i];
  return sum;
}

std::uint32_t ReadBigEndian32(std::span<const std::uint8_t, 4> bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

std::uint32_t StoredReportSum(std::span<const std::uint8_t, kInputDataSize> data) {
  return ReadBigEndian32(data.subspan<kSumOffset, 4>());
}

void StoreReportSum(std::span<std::uint8_t, kInputDataSize> data) {
  const std::uint32_t sum = ReportSum(data);
  data[kSumOffset + 0] = static_cast<std::uint8_t>(sum >> 24);
  data[kSumOffset + 1] = static_cast<std::uint8_t>(sum >> 16);
  data[kSumOffset + 2] = static_cast<std::uint8_t>(sum >> 8);
  data[kSumOffset + 3] = static_cast<std::uint8_t>(sum);
}

bool EncodeFrame(std::uint8_t frameType, const CommandPacket& packet,
                 std::span<std::uint8_t, kInputDataSize> data) {
  data[0] = kFrameMagic0;
  data[1] = kFrameMagic1;
  data[2] = frameType;
  const std::size_t n = packet.bytes[1];
  // The length is tested before it sizes the copy. On false the three header bytes are already
  // written, so the caller must discard `data`.
  if (packet.bytes[0] != kPacketStart || n < 1 || n > kMaxPayload) return false;
  std::copy_n(packet.bytes.begin(), n + 2, data.begin() + kBodyOffset);
  const std::uint16_t crc = Crc16(packet.Payload());
  // The payload starts at 5, so its CRC follows at 5 + n: with n = 3 the payload fills 5 to 7, the
  // CRC 8 and 9, and the fill starts at 10.
  data[5 + n] = static_cast<std::uint8_t>(crc >> 8);
  data[6 + n] = static_cast<std::uint8_t>(crc);
  std::fill(data.begin() + static_cast<std::ptrdiff_t>(7 + n), data.begin() + kSumCoveredBytes, 0);
  // Comes last because the sum covers the bytes written above.
  StoreReportSum(data);
  return true;
}

// Byte 0 is the report identifier, so the frame starts at index 1.
bool EncodeCommandFrame(const CommandPacket& packet, OutputReport& report) {
  report[0] = 0x00;
  return EncodeFrame(FRAME_COMMAND, packet, std::span<std::uint8_t, kInputDataSize>(report.data() + 1, kInputDataSize));
}

bool DecodeFrame(std::uint8_t frameType, std::span<const std::uint8_t, kInputDataSize> data,
                 std::span<std::uint8_t, kMaxPayload> payload, int& length) {
  if (data[0] != kFrameMagic0 || data[1] != kFrameMagic1) return false;
  if (ReportSum(data) != StoredReportSum(data)) return false;
  if (data[2] != frameType) return false;
  if (data[3] != kPacketStart) return false;
  const std::size_t n = data[4];
  if (n < 1 || n > kMaxPayload) return false;
  // `length` is set before the CRC test, so it may change even when the result is false; `payload`
  // is written on success alone.
  length = static_cast<int>(n);
  const std::uint16_t crc = Crc16(data.subspan(5, n));
  if (crc != ((std::uint16_t{data[5 + n]} << 8) | data[6 + n])) return false;
  std::copy_n(data.begin() + 5, n, payload.begin());
  return true;
}

bool DecodeReplyFrame(std::span<const std::uint8_t, kInputDataSize> data,
                      std::span<std::uint8_t, kMaxPayload> payload, int& length) {
  return DecodeFrame(FRAME_REPLY, data, payload, length);
}

// Each byte ends with a space, the last one too: 0A FF gives "0A FF ".
std::string FormatHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 3);
  for (std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
    text.push_back(' ');
  }
  return text;
}

// Byte 0 stays zero as the report identifier; the preamble is the first data byte, followed by
// zeros.
OutputReport PreambleReport() {
  OutputReport report{};
  report[1] = kPreambleByte;
  return report;
}

}  // namespace varlo
