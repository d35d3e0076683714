// Who runs a process: the user's security identifier, for the checks that
// keep a virtual device between one user's programs.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace varlo {

using SidBytes = std::vector<std::uint8_t>;

// The user SID of the process's token; nothing when it cannot be read.
std::optional<SidBytes> ProcessUserSid(HANDLE process);

}  // namespace varlo
