// The outer bounds a run must keep whatever the device does, as the fuzzer
// of hostile devices and the fault campaign both check them. They are
// written out here, not taken from the product's constants: a bound derived
// from the code it checks would move with a fault in it.
#pragma once

#include <cstdint>

namespace varlo {

// The sequence checks its limit between passes; the longest pass (an erase
// with its wait, a repair pass of 64 chunks, ten tries of a reception) adds
// a few seconds on top.
inline constexpr std::int64_t kRunLimitMs = 600000;
inline constexpr std::int64_t kLastPassMs = 10000;
// The panel's transfer waits at most 101 × 50 ms per acknowledgement, then
// settles 1000 ms before its last command.
inline constexpr std::int64_t kPanelAckLimitMs = 101 * 50;
inline constexpr std::int64_t kPanelSettleMs = 1000;
// The launch's own exchanges and pauses before a worker starts.
inline constexpr std::int64_t kLaunchLimitMs = 30000;
// A run whose device leaves ends at once: within this much virtual time of
// the removal, not at its limit.
inline constexpr std::int64_t kRemovalEndMs = 1000;

}  // namespace varlo
