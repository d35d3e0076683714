// The log's numbered lines. The configuration holds their texts in every
// language; device code names them by number and the front-end that shows a
// line looks its text up.
#pragma once

namespace varlo {

enum LogCode : unsigned {
  LOG_FILE_OPEN_FAILED = 0,
  LOG_FILE_TOO_LARGE = 1,
  LOG_FILE_READ_FAILED = 2,
  LOG_FILE_LOADED = 3,
  LOG_DEVICE_CONNECTED = 4,
  LOG_DEVICE_REMOVED = 5,
  LOG_NOT_CONNECTED = 6,
  LOG_NO_FIRMWARE = 7,
  LOG_UPGRADE_FAILED = 9,
  LOG_UPGRADE_DONE = 10,
  LOG_DEVICE_ID = 12,
};

enum class LogColor { Black, Red };

}  // namespace varlo
