// The loaders read paths, not buffers: each input is written to one private
// temporary file per process (made by mkstemp), reused for every run.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace varlo::fuzz {

// Replaces the file's content with `data` and returns its path. Aborts when
// the file cannot be written, since every later verdict would be wrong.
const std::string& WriteInputFile(std::span<const std::uint8_t> data);

// The file's path; made on the first call.
const std::string& InputFilePath();

}  // namespace varlo::fuzz
