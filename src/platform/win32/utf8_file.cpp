/*
 * Opens, creates and replaces files named in UTF-8 and hands them out as C streams the caller
 * closes. Where the kind of file matters, a Win32 handle is opened and checked first, then turned
 * into a descriptor and a stream. Ownership moves along that chain, so a failed step closes just
 * the layer that holds the file by then. Replacing a file shows its old content to a callback,
 * then renames a new temporary over it.
 */
#include "platform/utf8_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/system_error_text.h"

namespace varlo {

std::FILE* OpenFileUtf8(const std::string& path, const char* mode) {
  // The u8string makes the path constructor decode UTF-8; from a plain std::string it would assume
  // the system's narrow code page.
  const std::filesystem::path name(std::u8string(path.begin(), path.end()));
  const std::wstring wideMode(mode, mode + std::strlen(mode));
  return ::_wfopen(name.c_str(), wideMode.c_str());
}

std::FILE* OpenRegularFileUtf8(const std::string& path, std::string& why) {
  const std::filesystem::path name(std::u8string(path.begin(), path.end()));
  // Opening a pipe's name connects to it or fails at once; nothing here
  // waits. What was opened is checked before a byte is read.
  const HANDLE handle =
      ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    why = SystemErrorText(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
    return nullptr;
  }
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    ::CloseHandle(handle);
    why = kNotRegularFile;
    return nullptr;
  }
  // On success the descriptor owns the handle, so later failures close fd alone; closing both
  // would close the handle twice.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(handle);
    why = "cannot read it";
    return nullptr;
  }
  std::FILE* file = ::_fdopen(fd, "rb");
  if (!file) {
    ::_close(fd);
    why = "cannot read it";
  }
  return file;
}

std::FILE* OpenRegularFileUtf8(const std::string& path) {
  std::string ignored;
  return OpenRegularFileUtf8(path, ignored);
}

// The order matters: fflush hands the C library's buffer to the system, and _commit then has the
// system write it to disk. The other way round, buffered bytes would miss the commit.
bool FlushToDisk(std::FILE* file) { return std::fflush(file) == 0 && ::_commit(::_fileno(file)) == 0; }

namespace {

std::wstring Wide(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end())).wstring();
}

// A new file only: CREATE_NEW never opens what is there, and a reparse
// point is not followed. The handle lets the file be renamed while open.
HANDLE CreateNew(const std::wstring& name) {
  return ::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

std::FILE* Stream(HANDLE handle) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = ::_fdopen(fd, "wb");
  if (!file) ::_close(fd);
  return file;
}

std::string ErrorText(DWORD error) {
  return std::system_category().message(static_cast<int>(error));
}

}  // namespace

std::FILE* CreateUniqueTemporaryUtf8(const std::string& path, std::string& temporary) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The process id keeps programs apart, the counter keeps calls within one process apart, and
    // the tick count helps when an id is used again. "a.bin" may become "a.bin.1234-0-56789.tmp",
    // in the same directory, so the later rename stays on one volume.
    const std::string name = path + "." + std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(counter.fetch_add(1)) + "-" + std::to_string(::GetTickCount64()) + ".tmp";
    const HANDLE handle = CreateNew(Wide(name));
    if (handle != INVALID_HANDLE_VALUE) {
      temporary = name;
      return Stream(handle);
    }
    // A name already taken is worth another try with the next counter value; another error, such
    // as a missing directory, would just repeat.
    if (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS) return nullptr;
  }
  return nullptr;
}

std::FILE* CreatePrivateFileUtf8(const std::string& path, const std::function<bool(std::FILE*)>& mayReplace,
                                 std::string& why) {
  const std::wstring name = Wide(path);
  const HANDLE fresh = CreateNew(name);
  if (fresh != INVALID_HANDLE_VALUE) return Stream(fresh);
  const DWORD created = ::GetLastError();
  if (created != ERROR_FILE_EXISTS && created != ERROR_ALREADY_EXISTS) {
    why = "cannot create " + path + ": " + ErrorText(created);
    return nullptr;
  }
  // With FILE_FLAG_OPEN_REPARSE_POINT a link is opened itself, so the attribute test below sees
  // the link and not its target.
  const HANDLE existing = ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (existing == INVALID_HANDLE_VALUE) {
    why = "cannot open " + path + ": " + ErrorText(::GetLastError());
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(existing, &info) != 0;
  if (known && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    ::CloseHandle(existing);
    why = path + " is a symbolic link; refused, give the path of a file";
    return nullptr;
  }
  if (!known || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || ::GetFileType(existing) != FILE_TYPE_DISK) {
    ::CloseHandle(existing);
    why = path + " is not a regular file; refused";
    return nullptr;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(existing), _O_RDONLY | _O_BINARY);
  std::FILE* old = fd < 0 ? nullptr : ::_fdopen(fd, "rb");
  if (!old) {
    if (fd < 0) ::CloseHandle(existing);
    else ::_close(fd);
    why = "cannot read " + path;
    return nullptr;
  }
  // An empty callback counts as a refusal. The old stream must be closed before the rename: its
  // handle was opened without FILE_SHARE_DELETE, and while it is open the file cannot be replaced.
  const bool replace = mayReplace && mayReplace(old);
  std::fclose(old);
  if (!replace) {
    why = path + " exists and is not a file this program wrote; refused, it is left as it is";
    return nullptr;
  }
  std::string temporary;
  std::FILE* file = CreateUniqueTemporaryUtf8(path, temporary);
  if (!file) {
    why = "cannot create a file beside " + path;
    return nullptr;
  }
  // The temporary is renamed while its stream is open, which CreateNew allows by sharing delete
  // access. The stream stays valid and from then on writes to the file now found at `path`, which
  // starts out empty.
  if (!::MoveFileExW(Wide(temporary).c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    why = "cannot replace " + path + ": " + ErrorText(::GetLastError());
    std::fclose(file);
    ::DeleteFileW(Wide(temporary).c_str());
    return nullptr;
  }
  return file;
}

long CurrentProcessId() { return static_cast<long>(::GetCurrentProcessId()); }

}  // namespace varlo
