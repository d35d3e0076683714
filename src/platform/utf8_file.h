// Opening a file by its UTF-8 path. Windows reads a narrow path in the
// system's code page, which cannot name every file; the wide name can.
#pragma once

#include <cstdio>
#include <string>

namespace varlo {

// std::fopen with a UTF-8 path; null when the file cannot be opened.
std::FILE* OpenFileUtf8(const std::string& path, const char* mode);

}  // namespace varlo
