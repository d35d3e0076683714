// The probe's frames: the identity query the host sends to a newly found
// interface, the device's identity reply, and the state query sent when the
// identity goes unanswered.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/hid_backend.h"
#include "protocol/command_set.h"

namespace varlo {

// The identity reply: AA 55 00, then the text from data byte 3 up to the first
// zero; a zero always stands before the report sum.
inline constexpr std::size_t kIdentityOffset = 3;
inline constexpr std::size_t kIdentityMax = kSumCoveredBytes - kIdentityOffset - 1;

// AA 55 00, zeros and the report sum, after the report id.
OutputReport IdentityQueryReport();

// The device's answer carrying `text` (cut to kIdentityMax bytes).
InputData IdentityReply(std::string_view text);

// The raw identity bytes of a reply: data bytes 3.. up to the first zero.
std::span<const std::uint8_t> IdentityBytes(std::span<const std::uint8_t, kInputDataSize> data);

// The control panel's run-state request E3 E6 AA 03, as a command frame.
OutputReport ProbeStateQueryReport();

}  // namespace varlo
