/*
 * Runs the link timer's ticks and remembers the last problem, so that a caller can report it once
 * instead of at every tick. WaitForLink repeats LinkWatcher::Tick with a sleep between until the
 * link is up or time runs out.
 */
#include "app/link_watcher.h"

namespace varlo {

namespace {

// A change of path, open status or holder makes it a new problem, so the user is told again.
bool SameProblem(const LinkTick& a, const LinkTick& b) {
  return a.kind == b.kind && a.path == b.path && a.open.status == b.open.status && a.holder == b.holder;
}

}  // namespace

bool IsLinkProblem(const LinkTick& tick) {
  return tick.kind == LinkTick::MainOpenFailed ||
         (tick.kind == LinkTick::ProbeOpenFailed && (tick.open.status == HidOpenStatus::AccessDenied ||
                                                     tick.open.status == HidOpenStatus::InUse));
}

std::string LinkProblemLine(const LinkTick& tick) {
  return "The device at " + tick.path + " cannot be opened: " + OpenRefusalText(tick.open, tick.holder) + "\r\n";
}

LinkStep LinkWatcher::Tick(LinkedDevice& context, RunEvents& port) {
  LinkStep step;
  step.tick = LinkTimerTick(context, port);
  if (step.tick.kind == LinkTick::Linked) {
    m_problem.reset();
    // Read now: the next probe clears it, so a re-link never shows the text
    // of the device before.
    if (!context.IdText().empty()) port.Log({LOG_DEVICE_ID, {}, context.IdText()});
    return step;
  }
  // Other ticks leave m_problem alone, so a problem that pauses and returns unchanged is not
  // announced twice; only a link clears it.
  if (IsLinkProblem(step.tick)) {
    step.newProblem = !m_problem || !SameProblem(*m_problem, step.tick);
    m_problem = step.tick;
  }
  return step;
}

LinkStep WaitForLink(LinkedDevice& context, RunEvents& port, LinkWatcher& watcher, Clock& clock,
                     std::int64_t waitMs, const std::function<void()>& beforeTick) {
  const std::int64_t deadline = clock.NowMs() + waitMs;
  for (;;) {
    if (beforeTick) beforeTick();
    LinkStep step = watcher.Tick(context, port);
    if (context.LinkUp()) return step;
    // Gives up when another full period would pass the deadline. With a 500 ms period, a wait of
    // 1200 and instant ticks, it ticks at 0, 500 and 1000, then returns because 1500 is past 1200.
    if (clock.NowMs() + kLinkTimerPeriod.count() > deadline) return step;
    clock.Sleep(kLinkTimerPeriod);
  }
}

}  // namespace varlo
