/*
 * Supplies random bytes, creates key files and finds the user's roaming profile folder.
 * CreateNewFile answers with text: empty means that the content was written, committed and closed,
 * and anything else is the reason it failed.
 */
#include "platform/key_files.h"

#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace varlo {

namespace {
std::filesystem::path PathOf(const std::string& utf8) { return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())); }
}  // namespace

bool FillRandom(std::span<std::uint8_t> bytes) {
  // Failure codes of an NTSTATUS are negative, so the test is for the sign.
  return BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

std::string CreateNewFile(const std::string& path, std::string_view content, bool) {
  // The profile folders a key is kept in are the user's own already.
  const int fd = ::_wopen(PathOf(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) {
    if (errno == EEXIST) return path + " exists already: a key file is never written over";
    return "cannot create " + path + ": " + std::strerror(errno);
  }
  bool written = true;
  // One call may take less than it was given: if 60 of 100 bytes go out, the next round offers the
  // other 40.
  while (!content.empty()) {
    const int count = ::_write(fd, content.data(), static_cast<unsigned>(content.size()));
    if (count <= 0) {
      written = false;
      break;
    }
    content.remove_prefix(static_cast<std::size_t>(count));
  }
  // The calls stand to the left of && so that both run even after a failed write.
  written = ::_commit(fd) == 0 && written;
  written = ::_close(fd) == 0 && written;
  if (written) return {};
  std::error_code ignored;
  // Removed only after the close, since Windows does not delete a file held open this way. A
  // partial file left behind would make the next attempt fail with EEXIST.
  std::filesystem::remove(PathOf(path), ignored);
  return "cannot write " + path;
}

std::string UserConfigFolder() {
  if (const wchar_t* roaming = ::_wgetenv(L"APPDATA"); roaming && *roaming) {
    const std::u8string text = std::filesystem::path(roaming).u8string();
    return std::string(text.begin(), text.end());
  }
  return {};
}

}  // namespace varlo
