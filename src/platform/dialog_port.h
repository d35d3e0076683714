// What device code tells the window. The link timer, the removal handler, the
// upgrade workers and the maintenance actions talk only to this interface; the
// Qt window, the command-line tool and the tests each implement it.
#pragma once

#include <cstdint>
#include <string_view>

namespace varlo {

// Log codes carried by WM_LOG_TEXT.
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

inline constexpr unsigned WM_LOG_TEXT = 0x0408;
inline constexpr unsigned WM_PROGRESS = 0x0409;

// Progress codes carried by WM_PROGRESS.
enum ProgressCode : unsigned {
  PROGRESS_SET_RANGE = 7,
  PROGRESS_SET_POS = 8,
};

enum class LogColor { Black, Red };

class DialogPort {
public:
  virtual ~DialogPort() = default;

  // WM_LOG_TEXT: queued, never waits; any thread.
  virtual void PostLog(unsigned code) = 0;

  // WM_PROGRESS: returns only once the window has handled it; any thread
  // except the window's own, where it is handled at once.
  virtual void SendProgress(unsigned code, std::uint32_t argument) = 0;

  // The direct progress-bar reset of the window's own handlers.
  virtual void ResetProgress() = 0;

  // A ready line (UTF-8, with its own "\r\n"), no timestamp; window thread only.
  virtual void AppendLog(std::string_view text, LogColor color) = 0;

  // Replaces the whole log text by a single blank; window thread only.
  virtual void ReplaceLogWithBlank() = 0;
};

}  // namespace varlo
