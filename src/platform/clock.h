// The one source of time for every wait and pause in the program.
//
// The link, the upgrade and the emulator never call the system's sleep or
// clock directly: they go through a Clock, so that tests can run minutes of
// protocol time on a VirtualClock in milliseconds while the product uses the
// SteadyClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

namespace varlo {

using Millis = std::chrono::milliseconds;

class Clock {
public:
  virtual ~Clock() = default;

  // Milliseconds since an arbitrary, fixed origin; never goes backwards.
  virtual std::int64_t NowMs() = 0;

  // Pauses the calling thread for `duration`.
  virtual void Sleep(Millis duration) = 0;

  // Waits on `cv` (with `lock` held on entry and on return) until notified or
  // until NowMs() reaches `deadlineMs`. Wakes may be spurious: callers test
  // their condition and the clock again. A virtual clock cannot know when
  // another thread will notify, so it moves time to the deadline at once.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         std::int64_t deadlineMs) = 0;

  // True when NowMs() only moves when someone waits or sleeps.
  virtual bool IsVirtual() const { return false; }
};

// The real monotonic clock of the machine.
class SteadyClock final : public Clock {
public:
  std::int64_t NowMs() override;
  void Sleep(Millis duration) override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::int64_t deadlineMs) override;
};

// Time that advances only when a thread sleeps or waits on it. Several threads
// may share one; each sleep moves the common time forward by its duration from
// the moment it starts (never backwards), then yields so others can run.
class VirtualClock final : public Clock {
public:
  explicit VirtualClock(std::int64_t startMs = 0) : m_nowMs(startMs) {}

  std::int64_t NowMs() override;
  void Sleep(Millis duration) override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::int64_t deadlineMs) override;
  bool IsVirtual() const override { return true; }

  // Moves time forward without a sleeper; for tests that play the outside world.
  void Advance(Millis duration);

private:
  void AdvanceTo(std::int64_t targetMs);

  std::mutex m_mutex;
  std::int64_t m_nowMs;
};

// The process-wide real clock.
Clock& RealClock();

// The wall-clock time of day for log timestamps; never for waits.
std::tm LocalTimeNow();

// The wall-clock time in UTC as "2026-12-15T17:45:36Z", for records that are
// read on other machines and in other time zones; never for waits.
std::string UtcTimestampNow();

}  // namespace varlo
