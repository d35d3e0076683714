/*
 * Implements the real and the virtual clock behind the Clock interface, plus a UTC timestamp for
 * records. Real time is counted from a fixed origin, while virtual time is a number under a mutex
 * that waiting threads push forward.
 */
#include "platform/clock.h"

#include <cstdio>
#include <thread>

namespace varlo {

namespace {
using SteadyTime = std::chrono::steady_clock;

SteadyTime::time_point Origin() {
  static const SteadyTime::time_point origin = SteadyTime::now();
  return origin;
}
}  // namespace

// SteadyClock::Sleep is each system's own: posix/clock.cpp, win32/clock.cpp.

std::int64_t SteadyClock::NowMs() {
  return std::chrono::duration_cast<Millis>(SteadyTime::now() - Origin()).count();
}

void SteadyClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            std::int64_t deadlineMs) {
  // Deadlines count from the same origin as NowMs, so a caller can pass NowMs() plus a timeout.
  cv.wait_until(lock, Origin() + Millis(deadlineMs));
}

std::int64_t VirtualClock::NowMs() {
  std::lock_guard guard(m_mutex);
  return m_nowMs;
}

void VirtualClock::AdvanceTo(std::int64_t targetMs) {
  {
    std::lock_guard guard(m_mutex);
    // Two threads that both start at 1000 and sleep 50 and 30 ms leave the clock at 1050, not
    // 1080: the sleeps overlap, and the smaller target can't pull time back.
    if (targetMs > m_nowMs) m_nowMs = targetMs;
  }
  // A pass that only watches the clock must let other threads run.
  std::this_thread::yield();
}

void VirtualClock::Sleep(Millis duration) {
  std::int64_t target;
  {
    std::lock_guard guard(m_mutex);
    target = m_nowMs + duration.count();
  }
  AdvanceTo(target);
}

void VirtualClock::Advance(Millis duration) { Sleep(duration); }

void VirtualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable&,
                             std::int64_t deadlineMs) {
  // The caller's lock is released while time moves and the thread yields, so that another thread
  // can take it and change the awaited condition.
  lock.unlock();
  AdvanceTo(deadlineMs);
  lock.lock();
}

Clock& RealClock() {
  static SteadyClock clock;
  return clock;
}

// LocalTimeNow asks the system for its time zone: posix/clock.cpp,
// win32/clock.cpp. UTC needs no system's help.
std::string UtcTimestampNow() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  // The remainder since midnight splits into the time of day: 63936 s gives 17:45:36.
  const hh_mm_ss time{now - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace varlo
