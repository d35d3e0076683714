// What signing keys need from the system: randomness for a new key, a file
// created only when none is there (readable by its owner alone for a secret
// key), and the user's configuration folder, where trusted keys live.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace varlo {

// Fills `bytes` from the system's cryptographic random source; false when it
// cannot (the caller must not fall back to anything weaker).
bool FillRandom(std::span<std::uint8_t> bytes);

// Creates `path` (UTF-8) with `content`, refused when the path exists: a key
// is never written over another. With `ownerOnly` the file is created mode
// 0600 (on Windows the user's profile folders already keep it to the user).
// Empty on success, otherwise why not; a half-written file is removed.
std::string CreateNewFile(const std::string& path, std::string_view content, bool ownerOnly);

// $XDG_CONFIG_HOME (else ~/.config) on Linux, %APPDATA% on Windows; empty
// when the environment names none.
std::string UserConfigFolder();

}  // namespace varlo
