#include "upgrade/firmware_image.h"

#include <cstdio>
#include <memory>
#include <new>

#include "platform/utf8_file.h"
#include "protocol/command_set.h"
#include "protocol/framing.h"

namespace varlo {

namespace {
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;
}  // namespace

std::span<const std::uint8_t, kPageSize> FirmwareImage::Page(std::uint32_t page) const {
  return std::span<const std::uint8_t, kPageSize>(bytes.data() + std::size_t{page} * kPageSize, kPageSize);
}

std::span<const std::uint8_t, kChunkSize> FirmwareImage::Chunk(std::uint32_t page, std::uint32_t chunk) const {
  return std::span<const std::uint8_t, kChunkSize>(
      bytes.data() + std::size_t{page} * kPageSize + std::size_t{chunk} * kChunkSize, kChunkSize);
}

bool LoadFirmware(FirmwareImage& image, const std::string& path, RunEvents& port) {
  // Only a regular file can hold firmware. Opening a FIFO for reading waits
  // for a writer that may never come, and a folder opens on some systems
  // and then reports a length that means nothing. The check is made on what
  // was opened, once: the path may change between a look and an open.
  File file(OpenRegularFileUtf8(path));
  if (!file) {
    port.Log(LOG_FILE_OPEN_FAILED);
    return false;
  }
  // Refuse anything over the limit without reading it: a device node or a
  // huge file must not be pulled into memory.
  if (std::fseek(file.get(), 0, SEEK_END) != 0) {
    port.Log(LOG_FILE_READ_FAILED);
    return false;
  }
  const long length = std::ftell(file.get());
  if (length < 0) {
    port.Log(LOG_FILE_READ_FAILED);
    return false;
  }
  if (static_cast<unsigned long>(length) > kMaxFirmwareSize) {
    port.Log(LOG_FILE_TOO_LARGE);
    return false;
  }
  std::rewind(file.get());

  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    port.Log(LOG_FILE_OPEN_FAILED);
    return false;
  }
  const std::size_t read = std::fread(bytes.data(), 1, bytes.size(), file.get());
  if (read != bytes.size() || std::ferror(file.get()) || read == 0) {
    port.Log(LOG_FILE_READ_FAILED);
    return false;
  }
  try {
    PadToWholePages(bytes);
  } catch (const std::bad_alloc&) {
    port.Log(LOG_FILE_OPEN_FAILED);
    return false;
  }
  image.size = static_cast<std::uint32_t>(bytes.size());
  image.bytes = std::move(bytes);
  image.fileSize = static_cast<std::uint32_t>(read);
  image.filePath = path;
  port.Log({LOG_FILE_LOADED, {}, path});
  image.loaded = true;
  return true;
}

void ReleaseFirmware(FirmwareImage& image) {
  if (!image.loaded) return;
  image.bytes.clear();
  image.bytes.shrink_to_fit();
  image.size = 0;
  image.fileSize = 0;
  image.loaded = false;
}

std::uint16_t PageCrc(const FirmwareImage& image, std::uint32_t page) {
  const std::uint16_t exchanged = Crc16(image.Page(page));
  return static_cast<std::uint16_t>((exchanged << 8) | (exchanged >> 8));
}

void LoadChosenFirmware(FirmwareImage& image, RunEvents& port, const std::optional<std::string>& chosenPath) {
  port.ResetProgress();
  if (!chosenPath) return;
  image.filePath = *chosenPath;
  ReleaseFirmware(image);
  LoadFirmware(image, image.filePath, port);
}

std::string FirmwareFileName(const std::string& path) {
  auto cut = path.find_last_of('\\');
  if (cut == std::string::npos) cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace varlo
