// Byte layout of the device's HID reports and of the CommandPacket that rides
// in command and reply frames. Pure functions over byte buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/hid_backend.h"

namespace varlo {

inline constexpr std::uint8_t kFrameMagic0 = 0xAA;
inline constexpr std::uint8_t kFrameMagic1 = 0x55;
inline constexpr std::uint8_t kPreambleByte = 0xBB;
inline constexpr std::uint8_t kPacketStart = 0x68;
inline constexpr std::size_t kMaxPayload = 53;
inline constexpr std::size_t kMaxPacket = kMaxPayload + 2;
inline constexpr std::size_t kSumCoveredBytes = 60;  // data bytes 0..59
inline constexpr std::size_t kSumOffset = 60;        // data bytes 60..63, big-endian

enum FrameType : std::uint8_t {
  FRAME_IDENTITY_QUERY = 0x00,
  FRAME_PANEL_START = 0x02,
  FRAME_PANEL_START_ACK = 0x03,
  FRAME_PANEL_BLOCK = 0x04,
  FRAME_PANEL_BLOCK_ACK = 0x05,
  FRAME_COMMAND = 0x06,
  FRAME_REPLY = 0x07,
};

// 0x68, n, payload. The CRC is added and checked by the framing, never stored.
struct CommandPacket {
  std::array<std::uint8_t, kMaxPacket> bytes{};

  std::uint8_t Length() const { return bytes[1]; }
  std::span<const std::uint8_t> Payload() const {
    return {bytes.data() + 2, bytes[1] <= kMaxPayload ? bytes[1] : kMaxPayload};
  }
};

// Writes 0x68, n and the payload into `packet`. Checks nothing beyond what
// fits the buffer: a length of 0 gives "68 00", which encoding then refuses.
bool BuildPacket(CommandPacket& packet, std::span<const std::uint8_t> payload);
CommandPacket MakePacket(std::span<const std::uint8_t> payload);
CommandPacket MakePacket(std::initializer_list<std::uint8_t> payload);

// CRC-16/MODBUS over `data`, held with its two bytes exchanged: the high byte
// of the result is the byte sent first. 0xFFFF for no bytes.
std::uint16_t Crc16(std::span<const std::uint8_t> data);

// Unsigned sum of data bytes 0..59.
std::uint32_t ReportSum(std::span<const std::uint8_t, kInputDataSize> data);

// The sum a report carries in data bytes 60..63.
std::uint32_t StoredReportSum(std::span<const std::uint8_t, kInputDataSize> data);

// Four bytes, most significant first.
std::uint32_t ReadBigEndian32(std::span<const std::uint8_t, 4> bytes);

// Writes the sum of data bytes 0..59 big-endian into data bytes 60..63.
void StoreReportSum(std::span<std::uint8_t, kInputDataSize> data);

// Builds the 65-byte command frame for `packet`; false (and `report`
// untouched beyond its envelope) for a packet not starting 0x68 or with a
// length outside 1..53.
bool EncodeCommandFrame(const CommandPacket& packet, OutputReport& report);

// The same frame layout with another frame type, for the device's replies
// (the emulator speaks with the host's framing rules).
bool EncodeFrame(std::uint8_t frameType, const CommandPacket& packet,
                 std::span<std::uint8_t, kInputDataSize> data);

// Checks one input report; on acceptance `payload` holds the n payload bytes
// and `length` is n. `length` is set to n as soon as the length test passes,
// even when the CRC then fails. Does not say why a report was rejected.
bool DecodeReplyFrame(std::span<const std::uint8_t, kInputDataSize> data,
                      std::span<std::uint8_t, kMaxPayload> payload, int& length);

// The same checks for a frame of another type (the emulator decodes the
// host's command frames with it).
bool DecodeFrame(std::uint8_t frameType, std::span<const std::uint8_t, kInputDataSize> data,
                 std::span<std::uint8_t, kMaxPayload> payload, int& length);

// "E6 E4 AA " style: two upper-case hex digits and one blank per byte.
std::string FormatHex(std::span<const std::uint8_t> bytes);

// The preamble report sent before every command frame.
OutputReport PreambleReport();

}  // namespace varlo
