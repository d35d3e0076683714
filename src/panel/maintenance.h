// The control panel's own procedures, shared by the maintenance actions and
// the upgrade launch: the command-mode entry and the run-state question.
// They block their caller while they wait for the device (a few seconds at
// most) and report nothing.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "link/channel.h"
#include "protocol/run_state.h"
#include "protocol/units.h"

namespace varlo {

// The four targets' names (UTF-8), index 0 control panel, 1 master, 2 roll,
// 3 yaw. They come from the first language block of the configuration and do
// not follow a language switch, so the caller hands them in.
using TargetNames = std::array<std::string, kTargetCount>;

// The switch to command mode takes effect in the panel only after a while.
inline constexpr Millis kCommandModeSwitchPause{1000};
inline constexpr int kReplyTries = 10;

// How a run-state question ended. A request that could not be written is the
// link's failure; a reply that names no state is the device's answer.
enum class StateQueryResult {
  Answered,    // a valid reply with state 0 or 1
  OtherReply,  // a reply frame came, but not E6 u AA 03 s with s 0 or 1
  NoReply,     // the request went out, no reply frame within the tries
  SendFailed,  // the request could not be written
};

struct UnitStateAnswer {
  UnitRunState state = UnitRunState::Unknown;  // Application or Bootloader only when Answered
  StateQueryResult result = StateQueryResult::SendFailed;
};

// True when the control panel reports command mode at the end: any non-zero
// mode as first answer, or exactly mode 1 after a switch from mode 0. Blocks
// up to about 4 s. Callers empty the input queue first.
bool EnterCommandMode(HidDevice& channel);

// The run state of unit `unit`; blocks up to about 1.5 s.
UnitRunState QueryUnitState(HidDevice& channel, std::uint8_t unit);
// The same question, with how it ended.
UnitStateAnswer AskUnitState(HidDevice& channel, std::uint8_t unit);

// Whether requests to target `targetIndex` pass through the control panel and
// so need command mode first; the panel itself answers without it.
constexpr bool NeedsCommandMode(int targetIndex) { return targetIndex != kPanelTargetIndex; }

}  // namespace varlo
