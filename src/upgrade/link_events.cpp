/*
 * Turns link changes into run events; a tick that brings up no link, or a notice about another
 * device, leaves log and bar unchanged.
 */
#include "upgrade/link_events.h"

namespace varlo {

LinkTick LinkTimerTick(LinkedDevice& device, RunEvents& events) {
  const LinkTick tick = FindAndLink(device);
  if (tick.kind == LinkTick::Linked) {
    events.Log(LOG_DEVICE_CONNECTED);
    events.ResetProgress();
  }
  return tick;
}

bool HandleRemovalNotice(LinkedDevice& device, RunEvents& events, const std::string& path) {
  if (!ForgetRemovedDevice(device, path)) return false;
  events.Log(LOG_DEVICE_REMOVED);
  return true;
}

}  // namespace varlo
