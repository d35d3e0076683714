// The firmware file the user chose, padded with 0xFF to whole pages.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "upgrade/run_events.h"
#include "protocol/command_set.h"

namespace varlo {

inline constexpr std::size_t kMaxFirmwareSize = 0x100000;  // 1,048,576 bytes, 1024 pages

struct FirmwareImage {
  bool loaded = false;
  std::vector<std::uint8_t> bytes;  // the file, then 0xFF up to `size`
  std::uint32_t size = 0;           // a non-zero multiple of kPageSize while loaded
  std::uint32_t fileSize = 0;       // the bytes read from the file, before the padding
  std::string filePath;             // UTF-8; the full path last chosen

  std::uint32_t PageCount() const { return size / static_cast<std::uint32_t>(kPageSize); }
  std::span<const std::uint8_t, kPageSize> Page(std::uint32_t page) const;
  std::span<const std::uint8_t, kChunkSize> Chunk(std::uint32_t page, std::uint32_t chunk) const;
};

// Reads and pads the file at `path` into `image`, posting exactly one of
// LOG_FILE_OPEN_FAILED, LOG_FILE_TOO_LARGE, LOG_FILE_READ_FAILED or
// LOG_FILE_LOADED. An empty file is refused with LOG_FILE_READ_FAILED: an
// image without pages could only fail later, after the unit was erased.
// Anything but a regular file (a folder, a FIFO, a device node) is refused
// with LOG_FILE_OPEN_FAILED before it is opened.
bool LoadFirmware(FirmwareImage& image, const std::string& path, RunEvents& port);

// Frees the bytes and clears `loaded`; nothing when nothing is held.
void ReleaseFirmware(FirmwareImage& image);

// CRC-16/MODBUS of page `page`, as a plain 16-bit value (not byte-exchanged).
std::uint16_t PageCrc(const FirmwareImage& image, std::uint32_t page);

// Button 1000 once the file chooser has answered: `chosenPath` is empty when
// the user cancelled. The caller asks nothing of a device whose run is on.
void LoadChosenFirmware(FirmwareImage& image, RunEvents& port, const std::optional<std::string>& chosenPath);

// The name the log shows for a path: after the last backslash, else after the
// last slash, else the whole path.
std::string FirmwareFileName(const std::string& path);

}  // namespace varlo
