/*
 * Appends a line to a file that several processes may write to at once. AppendLineLocked makes the
 * missing folders, opens or creates the file, and under one exclusive lock looks at the last byte
 * and writes, so no other writer using that lock comes between the two. It returns an empty string
 * on success and a message otherwise.
 */
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/locked_append.h"

namespace varlo {

namespace {

std::filesystem::path Utf8Path(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Reads the thread's last error, so it must be called before another system call can replace it.
std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::system_category().message(static_cast<int>(::GetLastError()));
}

// The whole file's range: every writer locks the same bytes.
constexpr DWORD kLockAll = MAXDWORD;

struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() { ::CloseHandle(handle); }
};

}  // namespace

std::string AppendLineLocked(const std::string& path, std::string_view line) {
  const std::filesystem::path file = Utf8Path(path);
  std::error_code error;
  if (file.has_parent_path()) {
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return "cannot create " + Utf8(file.parent_path()) + ": " + error.message();
  }
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end.
  const HANDLE handle = ::CreateFileW(file.c_str(), FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return SystemError("cannot open", path);
  // Closes the handle on every return below, the failed lock included.
  HandleCloser closer{handle};
  OVERLAPPED range{};
  // Without LOCKFILE_FAIL_IMMEDIATELY the call waits until the other writer unlocks. The zeroed
  // record starts the range at offset 0, and the unlock must name the same range.
  if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, kLockAll, kLockAll, &range))
    return SystemError("cannot lock", path);
  std::string out;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(handle, &size) && size.QuadPart > 0) {
    // A line another writer left unfinished (it crashed) gets its end first.
    OVERLAPPED at{};
    // The offset is split into two 32-bit halves: for a size of 4294967297 the last byte is at
    // 4294967296, which gives Offset 0 and OffsetHigh 1.
    const auto last = static_cast<ULONGLONG>(size.QuadPart - 1);
    at.Offset = static_cast<DWORD>(last & 0xFFFFFFFFULL);
    at.OffsetHigh = static_cast<DWORD>(last >> 32);
    char byte = '\n';
    DWORD read = 0;
    if (::ReadFile(handle, &byte, 1, &read, &at) && read == 1 && byte != '\n') out = "\n";
  }
  // No line end is added here: a line passed without its own is completed by the next append.
  out.append(line);
  DWORD written = 0;
  const bool ok = ::WriteFile(handle, out.data(), static_cast<DWORD>(out.size()), &written, nullptr) &&
                  written == out.size();
  // The message is made before the unlock, which could change the last error.
  std::string why = ok ? std::string() : SystemError("cannot write", path);
  ::UnlockFileEx(handle, 0, kLockAll, kLockAll, &range);
  return why;
}

std::string UserStateFolder() {
  if (const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA"); local && *local)
    return Utf8(std::filesystem::path(local));
  return {};
}

}  // namespace varlo
