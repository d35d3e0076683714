// A virtual clock that also keeps, per thread, the time that thread itself
// waited and slept.
//
// Threads that share a VirtualClock each move it forward by their own
// waits, so with two workers on it (the panel's transfer and its listener)
// the clock runs faster than either's waits, by as much as the scheduler
// lets one of them loop while the other sits. Whether a worker kept to its
// own limits is therefore told by its own waits, not by the clock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "platform/clock.h"

namespace varlo {

class ThreadTimeClock final : public Clock {
public:
  std::int64_t NowMs() override { return m_clock.NowMs(); }
  void Sleep(Millis duration) override {
    Account(duration.count());
    m_clock.Sleep(duration);
  }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::int64_t deadlineMs) override {
    Account(deadlineMs - m_clock.NowMs());
    m_clock.WaitUntil(lock, cv, deadlineMs);
  }
  bool IsVirtual() const override { return true; }

  // What `thread` has waited and slept so far, in milliseconds.
  std::int64_t SpentBy(std::thread::id thread) const {
    std::lock_guard guard(m_mutex);
    const auto it = m_spent.find(thread);
    return it == m_spent.end() ? 0 : it->second;
  }

private:
  void Account(std::int64_t ms) {
    if (ms <= 0) return;
    std::lock_guard guard(m_mutex);
    m_spent[std::this_thread::get_id()] += ms;
  }

  VirtualClock m_clock;
  mutable std::mutex m_mutex;
  std::map<std::thread::id, std::int64_t> m_spent;
};

}  // namespace varlo
