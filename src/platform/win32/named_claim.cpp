/*
 * Gives a device path one holder at a time through a named mutex. The claim is the object's
 * existence, not its ownership: no code here waits on it. TakeNamedClaim creates the object and
 * refuses if it was there already, QueryNamedClaim just tries to open it, and both rely on
 * ClaimObjectName giving the same name for the same path.
 */
#include "platform/win32/named_claim.h"

#include <windows.h>
#include <sddl.h>

#include "platform/win32/overlapped_handle.h"
#include "platform/win32/user_sid.h"

namespace varlo {

namespace {

constexpr wchar_t kClaimPrefix[] = L"Local\\varlo-iap-claim-";

std::wstring UserSidText() {
  const std::optional<SidBytes> sid = ProcessUserSid(::GetCurrentProcess());
  if (!sid) return {};
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(const_cast<std::uint8_t*>(sid->data()), &text)) return {};
  std::wstring result(text);
  ::LocalFree(text);
  return result;
}

// Read once: the process's user does not change.
const std::wstring& OwnSid() {
  // An empty result is kept as well, so once the SID could not be read, each later claim in this
  // process fails.
  static const std::wstring sid = UserSidText();
  return sid;
}

// The object's security: all access for this user, none for anyone else.
class UserOnly {
public:
  // The P keeps inherited entries out, and the single entry grants full access to the user's SID.
  // If the SID or the conversion fails, Attributes gives nullptr, which callers must treat as a
  // failure: passed on, it would mean default security.
  UserOnly() {
    const std::wstring text = L"D:P(A;;GA;;;" + OwnSid() + L")";
    if (!OwnSid().empty() &&
        ::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &m_descriptor, nullptr))
      m_attributes = {sizeof m_attributes, m_descriptor, FALSE};
  }
  ~UserOnly() {
    if (m_descriptor) ::LocalFree(m_descriptor);
  }
  UserOnly(const UserOnly&) = delete;
  UserOnly& operator=(const UserOnly&) = delete;

  SECURITY_ATTRIBUTES* Attributes() { return m_descriptor ? &m_attributes : nullptr; }

private:
  PSECURITY_DESCRIPTOR m_descriptor = nullptr;
  SECURITY_ATTRIBUTES m_attributes{};
};

}  // namespace

std::wstring ClaimObjectName(const std::string& path) {
  if (OwnSid().empty()) return {};
  std::wstring name = kClaimPrefix + OwnSid() + L"-";
  // An object's name takes any character but the backslash; '%' is escaped
  // too, so that no two paths share a name.
  for (const char c : path) {
    // For example, \\?\HID%1 becomes %5c%5c?%5chid%251. Only ASCII letters are folded; other bytes
    // become one character each, through unsigned char so that none turns negative.
    if (c == '\\') name += L"%5c";
    else if (c == '%') name += L"%25";
    else if (c >= 'A' && c <= 'Z') name.push_back(static_cast<wchar_t>(c - 'A' + 'a'));
    else name.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  }
  return name;
}

HidOpenResult TakeNamedClaim(const std::string& path, void*& held) {
  held = nullptr;
  const std::wstring name = ClaimObjectName(path);
  UserOnly security;
  if (name.empty() || !security.Attributes())
    return HidOpenResult::Fail(HidOpenStatus::Failed, Win32Error(ERROR_INVALID_SID));
  const HANDLE object = ::CreateMutexW(security.Attributes(), FALSE, name.c_str());
  // Read at once, because an existing object also yields a valid handle and only this code tells
  // the two cases apart.
  const DWORD error = ::GetLastError();
  if (object == nullptr) return HidOpenResult::Fail(HidOpenStatus::Failed, Win32Error(error));
  // The extra handle must be closed, or it would keep the claim alive after its holder lets go.
  if (error == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(object);
    return HidOpenResult::Fail(HidOpenStatus::InUse);
  }
  held = object;
  return HidOpenResult::Ok();
}

HidClaim QueryNamedClaim(const std::string& path) {
  const std::wstring name = ClaimObjectName(path);
  if (name.empty()) return {};
  const HANDLE object = ::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
  if (object == nullptr) return {};
  ::CloseHandle(object);
  return {true, {}};
}

}  // namespace varlo
