// The link loop shared by every front-end: one tick of the link timer, the
// device-identity line after a connect, and which problems the user has
// already been told about, so that a red line is not repeated every 500 ms.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "link/discovery.h"
#include "upgrade/link_events.h"
#include "upgrade/run_events.h"

namespace varlo {

struct LinkStep {
  LinkTick tick;
  // The tick met a problem the user should hear of (a device that cannot be
  // opened) and it is not the one reported last.
  bool newProblem = false;
};

class LinkWatcher {
public:
  // LinkTimerTick; after a connect also LOG_DEVICE_ID when the device told
  // its identity. Window thread (or the tool's main thread) only.
  LinkStep Tick(LinkedDevice& context, RunEvents& port);

  // The problem of the latest tick that had one, until a link comes up.
  const std::optional<LinkTick>& Problem() const { return m_problem; }

private:
  std::optional<LinkTick> m_problem;
};

// Whether a tick's outcome is worth telling the user: the device is there but
// cannot be used. A probe that fails for other reasons stays quiet, as a
// busy or foreign interface would make it.
bool IsLinkProblem(const LinkTick& tick);

// The red line (with "\r\n") for a problem tick.
std::string LinkProblemLine(const LinkTick& tick);

// Ticks every `period` until the link is up or `waitMs` has passed (at least
// one tick). `beforeTick` runs first each time (the tool hands it queued
// removal notices). Returns the last tick.
LinkStep WaitForLink(LinkedDevice& context, RunEvents& port, LinkWatcher& watcher, Clock& clock,
                     std::int64_t waitMs, const std::function<void()>& beforeTick = {});

}  // namespace varlo
