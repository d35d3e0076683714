// The link timer's tick and the removal notice as every front-end tells
// them: the link's own verbs, followed by the run events they call for.
#pragma once

#include <string>

#include "link/discovery.h"
#include "upgrade/run_events.h"

namespace varlo {

// FindAndLink; a link that came up is told as LOG_DEVICE_CONNECTED and the
// bar's reset.
LinkTick LinkTimerTick(LinkedDevice& device, RunEvents& events);

// ForgetRemovedDevice; a removal that concerned the device is told as
// LOG_DEVICE_REMOVED. True when it did.
bool HandleRemovalNotice(LinkedDevice& device, RunEvents& events, const std::string& path);

}  // namespace varlo
