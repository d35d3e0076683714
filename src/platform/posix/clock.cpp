/*
 * Provides sleeping, where zero or negative durations return at once, and local time without
 * shared static storage.
 */
#include <thread>

#include "platform/clock.h"

namespace varlo {

void SteadyClock::Sleep(Millis duration) {
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

std::tm LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

}  // namespace varlo
