// What a finished upgrade can answer for: how the image was checked, and
// whether the unit was then found running its application.
#pragma once

#include "link/device_context.h"
#include "upgrade/launch.h"
#include "upgrade/verified.h"

namespace varlo::cli {

Verified VerifiedBy(int target, RunEnd end);

// A unit that was just restarted answers nothing while it starts; it gets a
// few questions, this far apart, before its restart counts as unconfirmed.
inline constexpr int kRestartCheckTries = 3;
inline constexpr Millis kRestartCheckPause{500};

// Asks target `target` its run state the way the state command does (the
// control panel's command mode first for a unit behind it), without log
// lines; true when it reports its application. Only after the run's workers
// have ended: it reads and writes the main channel.
bool RestartConfirmed(DeviceContext& device, int target);

}  // namespace varlo::cli
