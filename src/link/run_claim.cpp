/*
 * Keeps one device claim under a mutex as two facts, the run flag and the worker count; either one
 * makes Take fail, so a run that has ended for the user still blocks the next launch until its
 * last worker calls Leave.
 */
#include "link/run_claim.h"

namespace varlo {

bool RunClaim::Take() {
  std::lock_guard guard(m_mutex);
  if (m_runOn || m_workers > 0) return false;
  m_runOn = true;
  return true;
}

void RunClaim::GiveBack() { EndRun(); }

bool RunClaim::HandTo(int workers) {
  std::lock_guard guard(m_mutex);
  if (m_workers > 0) return false;
  m_workers = workers;
  return true;
}

// After HandTo(2) the first Leave lowers the count to 1 and returns with m_runOn untouched; the
// second reaches 0, clears the flag and wakes WaitUntilNoWorkers.
void RunClaim::Leave() {
  {
    std::lock_guard guard(m_mutex);
    if (m_workers > 0) --m_workers;
    if (m_workers > 0) return;
    // The last worker gives the claim back, also for a run whose end nobody
    // recorded.
    m_runOn = false;
  }
  m_idle.notify_all();
}

void RunClaim::EndRun() {
  std::lock_guard guard(m_mutex);
  m_runOn = false;
}

bool RunClaim::RunOn() const {
  std::lock_guard guard(m_mutex);
  return m_runOn;
}

bool RunClaim::Held() const {
  std::lock_guard guard(m_mutex);
  return m_runOn || m_workers > 0;
}

bool RunClaim::WorkersRunning() const {
  std::lock_guard guard(m_mutex);
  return m_workers > 0;
}

void RunClaim::WaitUntilNoWorkers() const {
  std::unique_lock lock(m_mutex);
  m_idle.wait(lock, [this] { return m_workers == 0; });
}

}  // namespace varlo
