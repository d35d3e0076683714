// The SetupDi walk over the system's HID interfaces, and the claim every
// Windows backend takes on a device.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>

#include <iostream>
#include <vector>

#include "link/discovery.h"
#include "platform/win32/hidclass_backend.h"
#include "platform/win32/named_claim.h"
#include "platform/win32/user_sid.h"

namespace varlo::test {
namespace {

// Under wine the list holds wine's own virtual HID devices (if any): they
// are listed with their attributes, and none of them is taken for ours.
TEST(Win32HidBackend, ListsTheSystemsInterfacesAndMatchesNoneOfThem) {
  Win32HidBackend backend;
  const auto interfaces = backend.Enumerate();
  for (const auto& info : interfaces) {
    std::cout << info.path << (info.attributesKnown ? "" : " (attributes unknown)") << " " << std::hex
              << info.vendorId << ":" << info.productId << " " << info.versionNumber << std::dec << "\n";
    EXPECT_FALSE(info.path.empty());
    EXPECT_FALSE(IsMatchingInterface(info)) << info.path;
  }
  // Checked nothing then: said as a skip, which CTest shows as one.
  if (interfaces.empty()) GTEST_SKIP() << "this system lists no HID interfaces (wine offers none without a bus driver)";
}

TEST(Win32HidBackend, OpenOfAMissingPathSaysNotFound) {
  Win32HidBackend backend;
  HidHandles handles;
  const auto result = backend.Open(R"(\\?\hid#vid_0483&pid_572b#0&00000000&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})",
                                   handles);
  EXPECT_EQ(result.status, HidOpenStatus::NotFound);
  EXPECT_EQ(result.error.category(), std::system_category());
  EXPECT_NE(result.error.value(), 0);
  EXPECT_FALSE(handles.read);
}

// The claim is keyed on the path as the system's notices write it too:
// without regard to letter case.
TEST(NamedClaim, IsExclusiveAndKeyedOnThePathWithoutCase) {
  const std::string path = R"(\\?\hid#vid_0483&pid_572b#7&1a2b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";
  const std::string upper = R"(\\?\HID#VID_0483&PID_572B#7&1A2B&0&0000#{4D1E55B2-F16F-11CF-88CB-001111000030})";
  EXPECT_EQ(ClaimObjectName(path), ClaimObjectName(upper));
  EXPECT_NE(ClaimObjectName(path), ClaimObjectName(path + "x"));

  EXPECT_FALSE(QueryNamedClaim(path).claimed);
  void* held = nullptr;
  ASSERT_TRUE(TakeNamedClaim(path, held));
  void* second = nullptr;
  EXPECT_EQ(TakeNamedClaim(upper, second).status, HidOpenStatus::InUse);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(QueryNamedClaim(upper).claimed);
  ::CloseHandle(held);
  EXPECT_FALSE(QueryNamedClaim(path).claimed);
  ASSERT_TRUE(TakeNamedClaim(upper, second));
  ::CloseHandle(second);
}

// Named by the whole path, not a digest of it: paths that differ anywhere,
// however long or however alike once escaped, are claims of their own.
TEST(NamedClaim, EveryPathIsAClaimOfItsOwn) {
  const std::string prefix = R"(\\?\hid#vid_0483&pid_572b#)" + std::string(150, 'a');
  const std::vector<std::string> paths = {prefix + "#1", prefix + "#2", R"(a\b)", "a%5cb", "a%b"};
  std::vector<void*> held;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    void* claim = nullptr;
    EXPECT_TRUE(TakeNamedClaim(path, claim));
    held.push_back(claim);
  }
  for (void* claim : held)
    if (claim) ::CloseHandle(claim);
}

// The object lives in the session's own namespace, names its user, and
// grants that user alone any access.
TEST(NamedClaim, BelongsToTheSessionAndTheUserAlone) {
  const std::string path = R"(\\.\pipe\varlo-iap-vdev-0483-572b-0200-claim)";
  const std::wstring name = ClaimObjectName(path);
  ASSERT_EQ(name.rfind(L"Local\\varlo-iap-claim-S-1-", 0), 0U);
  EXPECT_EQ(name.find(L'\\', 6), std::wstring::npos);
  void* held = nullptr;
  ASSERT_TRUE(TakeNamedClaim(path, held));
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetSecurityInfo(held, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &ace));
  const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  const auto user = ProcessUserSid(::GetCurrentProcess());
  ASSERT_TRUE(user);
  EXPECT_TRUE(::EqualSid(const_cast<DWORD*>(&allowed->SidStart), const_cast<std::uint8_t*>(user->data())));
  ::LocalFree(descriptor);
  ::CloseHandle(held);
}

}  // namespace
}  // namespace varlo::test
