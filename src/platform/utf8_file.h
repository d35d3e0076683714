// Files by their UTF-8 path. Windows reads a narrow path in the system's
// code page, which cannot name every file; the wide name can.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace varlo {

// What OpenRegularFileUtf8 says of a FIFO, a device or a folder.
inline constexpr const char* kNotRegularFile = "not a regular file";

// std::fopen with a UTF-8 path; null when the file cannot be opened.
std::FILE* OpenFileUtf8(const std::string& path, const char* mode);

// Opens an existing file for reading and checks what was opened, not the
// path: null unless it is a regular file. A path that is swapped for a FIFO
// or a device between a look and the open can neither block nor mislead.
std::FILE* OpenRegularFileUtf8(const std::string& path);
// The same, saying in `why` what was wrong: the system's reason, or "not a
// regular file". Every file read by its name goes through one of these two.
std::FILE* OpenRegularFileUtf8(const std::string& path, std::string& why);

// Writes out what `file` buffers and waits until the system has it on disk,
// so that a rename after it never publishes a file that a power cut empties.
bool FlushToDisk(std::FILE* file);

// Creates `path` for writing, readable by this user alone, never through a
// symbolic link. An existing regular file is replaced whole (by a new file
// renamed over it, so a name swapped for a link meanwhile is never followed)
// only when `mayReplace` accepts it, read from its start; otherwise, and for
// anything that is not a regular file, null with `why` set to a line a
// person can act on. `mayReplace` empty: an existing file is never replaced.
std::FILE* CreatePrivateFileUtf8(const std::string& path, const std::function<bool(std::FILE*)>& mayReplace,
                                 std::string& why);

// A new file of a name no other file has, beside `path` (its name and a
// unique ending), readable by this user alone; null when it cannot be made.
// `temporary` takes its name, for the rename that publishes it.
std::FILE* CreateUniqueTemporaryUtf8(const std::string& path, std::string& temporary);

// This process's id, which tells the files of two programs started in the
// same second apart.
long CurrentProcessId();

}  // namespace varlo
