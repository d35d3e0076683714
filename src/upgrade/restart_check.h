// Whether a unit, once its upgrade has ended, was found running its
// application: the tool's single-device upgrade and the station both ask it
// the same way and say it in the same words.
#pragma once

#include <string>
#include <string_view>

#include "link/linked_device.h"

namespace varlo {

// A unit that was just restarted answers nothing while it starts; it gets a
// few questions, this far apart, before its restart counts as unconfirmed.
inline constexpr int kRestartCheckTries = 3;
inline constexpr Millis kRestartCheckPause{500};

// Asks target `target` its run state the way the state command does (the
// control panel's command mode first for a unit behind it), without log
// lines; true when it reports its application. Only after the run's workers
// have ended: it reads and writes the main channel.
bool RestartConfirmed(LinkedDevice& device, int target);

// "confirmed" or "not-confirmed": what a script or a file reads.
const char* RestartKeyword(bool confirmed);
// For a person: "restart confirmed" or "restart not confirmed"; a keyword
// of RestartKeyword in, anything else as it is.
std::string RestartPhrase(std::string_view keyword);

}  // namespace varlo
