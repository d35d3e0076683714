#include "platform/win32/named_claim.h"

#include <windows.h>

#include <cstdint>

#include "platform/win32/overlapped_handle.h"

namespace varlo {

namespace {

constexpr wchar_t kClaimPrefix[] = L"Global\\varlo-iap-claim-";

// A path may be longer than an object name may be: its digest names it.
std::uint64_t Fnv1a(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (char c : text) {
    const char folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    hash ^= static_cast<unsigned char>(folded);
    hash *= 1099511628211ULL;
  }
  return hash;
}

}  // namespace

std::wstring ClaimObjectName(const std::string& path) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring name = kClaimPrefix;
  const std::uint64_t hash = Fnv1a(path);
  for (int shift = 60; shift >= 0; shift -= 4) name.push_back(kDigits[(hash >> shift) & 0xF]);
  return name;
}

HidOpenResult TakeNamedClaim(const std::string& path, void*& held) {
  held = nullptr;
  const HANDLE object = ::CreateMutexW(nullptr, FALSE, ClaimObjectName(path).c_str());
  const DWORD error = ::GetLastError();
  if (object == nullptr) {
    // Another user's claim: its object is not ours to open.
    if (error == ERROR_ACCESS_DENIED) return HidOpenResult::Fail(HidOpenStatus::InUse);
    return HidOpenResult::Fail(HidOpenStatus::Failed, Win32Error(error));
  }
  if (error == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(object);
    return HidOpenResult::Fail(HidOpenStatus::InUse);
  }
  held = object;
  return HidOpenResult::Ok();
}

HidClaim QueryNamedClaim(const std::string& path) {
  const HANDLE object = ::OpenMutexW(SYNCHRONIZE, FALSE, ClaimObjectName(path).c_str());
  if (object != nullptr) {
    ::CloseHandle(object);
    return {true, {}};
  }
  return {::GetLastError() == ERROR_ACCESS_DENIED, {}};
}

}  // namespace varlo
