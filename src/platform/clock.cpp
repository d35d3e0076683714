#include "platform/clock.h"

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
  cv.wait_until(lock, Origin() + Millis(deadlineMs));
}

std::int64_t VirtualClock::NowMs() {
  std::lock_guard guard(m_mutex);
  return m_nowMs;
}

void VirtualClock::AdvanceTo(std::int64_t targetMs) {
  {
    std::lock_guard guard(m_mutex);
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
  lock.unlock();
  AdvanceTo(deadlineMs);
  lock.lock();
}

Clock& RealClock() {
  static SteadyClock clock;
  return clock;
}

std::tm LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  return local;
}

std::string UtcTimestampNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace varlo
