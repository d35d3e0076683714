// Handles that hold a device's exclusive claim: whatever mechanism the
// backend uses (an advisory lock, a named kernel object, a flag of the
// in-process emulator) is let go of exactly once, when a handle of the pair
// is cancelled (the channel closes) or the last of them is destroyed. Both
// handles are cancelled before the claim goes, so no report leaves after it.
// A thread still inside Read or Write keeps the handle alive, not the claim:
// once the channel is closed, another one may claim the device.
#pragma once

#include <functional>

#include "platform/hid_backend.h"

namespace varlo {

// Wraps both handles of `handles` (which must be set) in one claim.
void AttachClaim(HidHandles& handles, std::function<void()> release);

}  // namespace varlo
