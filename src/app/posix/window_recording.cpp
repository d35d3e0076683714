/*
 * Yields the recording file's path from an environment variable; unset or empty means none.
 */
#include "app/window_recording.h"

#include <cstdlib>

namespace varlo {

std::optional<std::string> RecordingFileFromEnvironment() {
  const char* value = std::getenv(kRecordEnvironment);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

}  // namespace varlo
