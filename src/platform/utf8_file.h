// Files by their UTF-8 path. Windows reads a narrow path in the system's
// code page, which cannot name every file; the wide name can.
#pragma once

#include <cstdio>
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

}  // namespace varlo
