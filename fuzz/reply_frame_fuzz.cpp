// Everything the device sends passes these decoders first.
#include <cstdint>
#include <cstring>

#include "link/discovery.h"
#include "protocol/framing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  varlo::InputData report{};
  // An input shorter than the report leaves the rest zero; bytes beyond the report's size are
  // ignored.
  std::memcpy(report.data(), data, size < report.size() ? size : report.size());
  std::array<std::uint8_t, varlo::kMaxPayload> payload{};
  int length = 0;
  if (varlo::DecodeReplyFrame(report, payload, length)) {
    // The span below takes this length, so one above kMaxPayload would read past the array.
    if (length < 1 || length > static_cast<int>(varlo::kMaxPayload)) __builtin_trap();
    (void)varlo::FormatHex(std::span<const std::uint8_t>(payload.data(), static_cast<std::size_t>(length)));
  }
  (void)varlo::IdentityText(report);
  return 0;
}
