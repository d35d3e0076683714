/*
 * Copies the user SID out of a process's access token into a byte vector the caller owns, which
 * outlives the token.
 */
#include "platform/win32/user_sid.h"

namespace varlo {

std::optional<SidBytes> ProcessUserSid(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // Whole 64-bit words keep TOKEN_USER aligned; the extra one keeps the buffer non-empty even when
  // size is 0.
  std::vector<std::uint64_t> storage((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t) + 1);
  std::optional<SidBytes> sid;
  if (size > 0 && ::GetTokenInformation(token, TokenUser, storage.data(), size, &size)) {
    const PSID user = reinterpret_cast<const TOKEN_USER*>(storage.data())->User.Sid;
    if (::IsValidSid(user)) {
      const auto* bytes = static_cast<const std::uint8_t*>(user);
      sid.emplace(bytes, bytes + ::GetLengthSid(user));
    }
  }
  ::CloseHandle(token);
  return sid;
}

}  // namespace varlo
