/*
 * Supplies random bytes, writes key files that must not exist beforehand, and finds the user's
 * configuration folder. CreateNewFile and UserConfigFolder both return strings: an empty one means
 * success from the first, but no folder found from the second. The functions share no state and
 * can be called in any order.
 */
#include "platform/key_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace varlo {

namespace {
constexpr mode_t kOwnerOnlyMode = 0600;
constexpr mode_t kReadableMode = 0644;
}  // namespace

bool FillRandom(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may return fewer bytes than asked for, so the loop goes on after those already
    // filled.
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

std::string CreateNewFile(const std::string& path, std::string_view content, bool ownerOnly) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        ownerOnly ? kOwnerOnlyMode : kReadableMode);
  if (fd < 0) {
    if (errno == EEXIST) return path + " exists already: a key file is never written over";
    return "cannot create " + path + ": " + std::strerror(errno);
  }
  bool written = true;
  while (!content.empty()) {
    const ssize_t count = ::write(fd, content.data(), content.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      written = false;
      break;
    }
    content.remove_prefix(static_cast<std::size_t>(count));
  }
  // fsync and close stand first in their conditions so that they run even after a failed write.
  written = ::fsync(fd) == 0 && written;
  written = ::close(fd) == 0 && written;
  if (written) return {};
  std::error_code ignored;
  // O_EXCL proved that this call made the file, so removing a half-written one destroys no older
  // key.
  std::filesystem::remove(path, ignored);
  return "cannot write " + path;
}

std::string UserConfigFolder() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') return config;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::string(home) + "/.config";
  return {};
}

}  // namespace varlo
