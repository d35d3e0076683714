// The SetupDi walk over the system's HID interfaces.
#include <gtest/gtest.h>

#include <iostream>

#include "link/discovery.h"
#include "platform/win32/hid_backend_win.h"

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
  EXPECT_NE(result.systemError, 0);
  EXPECT_FALSE(handles.read);
}

}  // namespace
}  // namespace varlo::test
