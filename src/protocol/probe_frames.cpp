/*
 * Builds the probe's two queries and the device's identity reply, and finds the text in such a
 * reply. The identity frames are laid out by hand here, while the state query is an ordinary
 * command frame made by the framing code.
 */
#include "protocol/probe_frames.h"

#include <algorithm>

#include "protocol/framing.h"

namespace varlo {

OutputReport IdentityQueryReport() {
  OutputReport report{};
  auto data = std::span<std::uint8_t, kInputDataSize>(report.data() + 1, kInputDataSize);
  data[0] = kFrameMagic0;
  data[1] = kFrameMagic1;
  data[2] = FRAME_IDENTITY_QUERY;
  StoreReportSum(data);
  return report;
}

InputData IdentityReply(std::string_view text) {
  InputData data{};
  data[0] = kFrameMagic0;
  data[1] = kFrameMagic1;
  data[2] = FRAME_IDENTITY_QUERY;
  // At most 60 - 3 - 1 = 56 characters are copied, into data bytes 3..58, so byte 59 stays zero
  // and ends the text for IdentityBytes.
  std::copy_n(text.begin(), std::min(text.size(), kIdentityMax), data.begin() + kIdentityOffset);
  StoreReportSum(data);
  return data;
}

std::span<const std::uint8_t> IdentityBytes(std::span<const std::uint8_t, kInputDataSize> data) {
  const auto begin = data.begin() + kIdentityOffset;
  return {begin, std::find(begin, data.end(), std::uint8_t{0})};
}

OutputReport ProbeStateQueryReport() {
  OutputReport report{};
  EncodeCommandFrame(OrderRunStateReq(kPanelAddress).Packet(), report);
  return report;
}

}  // namespace varlo
