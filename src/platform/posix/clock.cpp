#include <thread>

#include "platform/clock.h"

namespace varlo {

void SteadyClock::Sleep(Millis duration) {
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

}  // namespace varlo
