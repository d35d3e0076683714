// The SetupDi walk over the system's HID interfaces.
#include <gtest/gtest.h>
#include <windows.h>

#include <iostream>

#include "link/discovery.h"
#include "platform/win32/hidclass_backend.h"
#include "platform/win32/named_claim.h"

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

}  // namespace
}  // namespace varlo::test
