// Virtual clocks for runs driven by the fuzzers and the fault campaign.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/clock.h"

namespace varlo {

// Virtual time for runs in which one thread at a time uses the clock.
// VirtualClock yields the processor at every sleep so that other threads on
// it can run; with nobody else to run, that only costs a scheduler round per
// sleep, and a run sleeps thousands of times: on a busy machine a whole run
// then takes seconds instead of milliseconds.
class SoloClock final : public Clock {
public:
  std::int64_t NowMs() override { return m_nowMs.load(); }
  void Sleep(Millis duration) override { m_nowMs += std::max<std::int64_t>(duration.count(), 0); }
  void WaitUntil(std::unique_lock<std::mutex>&, std::condition_variable&, std::int64_t deadlineMs) override {
    std::int64_t now = m_nowMs.load();
    while (deadlineMs > now && !m_nowMs.compare_exchange_weak(now, deadlineMs)) {
    }
  }
  bool IsVirtual() const override { return true; }

private:
  std::atomic<std::int64_t> m_nowMs{0};
};

// A virtual clock that also keeps, per thread, the time that thread itself
// waited and slept.
//
// Threads that share a virtual clock each move it forward by their own
// waits, so with two workers on it (the panel's transfer and its listener)
// the clock runs faster than either's waits, by as much as the scheduler
// lets one of them loop while the other sits. Whether a worker kept to its
// own limits is therefore told by its own waits, not by the clock.
class ThreadTimeClock final : public Clock {
public:
  // Concurrent: several threads use the clock at the same time and need its
  // yields; otherwise one at a time (a launch, then its one worker).
  enum class Users { OneAtATime, Concurrent };
  explicit ThreadTimeClock(Users users) {
    if (users == Users::Concurrent)
      m_clock = std::make_unique<VirtualClock>();
    else
      m_clock = std::make_unique<SoloClock>();
  }

  std::int64_t NowMs() override { return m_clock->NowMs(); }
  void Sleep(Millis duration) override {
    Account(duration.count());
    m_clock->Sleep(duration);
  }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::int64_t deadlineMs) override {
    Account(deadlineMs - m_clock->NowMs());
    m_clock->WaitUntil(lock, cv, deadlineMs);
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

  std::unique_ptr<Clock> m_clock;
  mutable std::mutex m_mutex;
  std::map<std::thread::id, std::int64_t> m_spent;
};

}  // namespace varlo
