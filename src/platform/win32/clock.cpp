#include <windows.h>
#include <timeapi.h>

#include "platform/clock.h"

namespace varlo {

namespace {

// The system's timer ticks every 15.6 ms unless a process asks for more:
// each 50 ms read wait would then last up to 62 ms and each 20 ms spacing of
// the chunk repairs 31 ms. The protocol's waits are whole milliseconds, so
// the program asks for 1 ms ticks for as long as it runs.
constexpr UINT kTimerResolutionMs = 1;

class TimerResolution {
public:
  TimerResolution() : m_raised(::timeBeginPeriod(kTimerResolutionMs) == TIMERR_NOERROR) {}
  ~TimerResolution() {
    if (m_raised) ::timeEndPeriod(kTimerResolutionMs);
  }
  TimerResolution(const TimerResolution&) = delete;
  TimerResolution& operator=(const TimerResolution&) = delete;

private:
  bool m_raised;
};

// Raised with the program's start, before the first wait of any thread.
const TimerResolution g_timerResolution;

}  // namespace

void SteadyClock::Sleep(Millis duration) {
  // The runtime's sleep_for rounds each pause up by a further millisecond on
  // top of the system's own; the protocol's pauses are exact.
  if (duration.count() > 0) ::Sleep(static_cast<DWORD>(duration.count()));
}

std::tm LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_s(&local, &now);
  return local;
}

}  // namespace varlo
