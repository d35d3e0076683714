/*
 * Puts a raw report into words from its leading bytes and, for command and reply frames, from the
 * decoded payload. The two entry points check the length, and the host one drops the report id, so
 * that a single classifier can work on the same fixed-size data block for both directions.
 */
#include "protocol/recording/report_names.h"

#include <array>

#include "platform/hid_backend.h"
#include "protocol/framing.h"
#include "protocol/request_names.h"
#include "protocol/units.h"

namespace varlo::recording {

namespace {

std::string UnitWord(std::uint8_t address) {
  if (const auto index = TargetIndexOf(address)) return std::string(kUnitNames[*index]);
  return "unit " + FormatHex(std::span(&address, 1));
}

std::string FrameWords(std::span<const std::uint8_t, kInputDataSize> data, bool fromHost) {
  if (data[0] == kPreambleByte) return "preamble";
  if (data[0] != kFrameMagic0 || data[1] != kFrameMagic1) return "raw data";
  const std::uint8_t type = data[2];
  switch (type) {
    // Query and reply share this frame type, so only the direction tells them apart.
    case FRAME_IDENTITY_QUERY: return fromHost ? "identity query" : "identity reply";
    case FRAME_PANEL_START: return "panel transfer start";
    case FRAME_PANEL_START_ACK: return "panel transfer start acknowledged";
    case FRAME_PANEL_BLOCK: return "panel block";
    case FRAME_PANEL_BLOCK_ACK: return "panel block acknowledged";
    default: break;
  }
  std::array<std::uint8_t, kMaxPayload> payload{};
  int length = 0;
  // Panel frames were named by type alone above; the words for the rest depend on the payload, so
  // the frame has to decode first.
  if (!DecodeFrame(type, data, payload, length))
    return (fromHost ? "unreadable command frame" : "unreadable reply frame");
  const std::span<const std::uint8_t> p(payload.data(), static_cast<std::size_t>(length));
  if (type == FRAME_COMMAND && p.size() >= 2)
    return "command " + std::string(RequestName(p)) + " to " + UnitWord(p[0]);
  if (type == FRAME_REPLY && p.size() >= 2) return "reply from " + UnitWord(p[1]) + ": " + FormatHex(p);
  // A command or reply with fewer than two payload bytes ends here too.
  return "frame type " + std::to_string(type);
}

}  // namespace

std::string DescribeHostReport(std::span<const std::uint8_t> report) {
  if (report.size() != kOutputReportSize) return "a host message of " + std::to_string(report.size()) + " bytes";
  // The size check above is what makes this fixed-extent span valid: one report id byte is skipped
  // and kInputDataSize bytes must follow it.
  return FrameWords(std::span<const std::uint8_t, kInputDataSize>(report.data() + 1, kInputDataSize), true);
}

std::string DescribeDeviceReport(std::span<const std::uint8_t> data) {
  if (data.size() != kInputDataSize) return "a device message of " + std::to_string(data.size()) + " bytes";
  return FrameWords(std::span<const std::uint8_t, kInputDataSize>(data.data(), kInputDataSize), false);
}

}  // namespace varlo::recording
