// The POSIX claim: an advisory lock per open file description, the kernel's
// lock table for who holds it, and the USB location of a hidraw node.
#include "platform/posix/flock_claim.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/posix/hidraw_backend.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;

TEST(PosixClaim, ASecondOpenOfTheSameFileHearsInUseUntilTheFirstLetsGo) {
  const fs::path file = fs::temp_directory_path() / ("varlo-claim-" + std::to_string(::getpid()));
  std::ofstream(file) << "";
  const int first = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  const int second = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);

  EXPECT_TRUE(ClaimDescriptor(first));
  const HidOpenResult refused = ClaimDescriptor(second);
  EXPECT_EQ(refused.status, HidOpenStatus::InUse);
  EXPECT_FALSE(refused.error);  // no errno text to show for a claim
  const HidClaim held = LockHolderOf(file.string());
  EXPECT_TRUE(held.claimed);
  EXPECT_EQ(held.holder.rfind("pid " + std::to_string(::getpid()) + " (", 0), 0U) << held.holder;

  ReleaseDescriptorClaim(first);
  EXPECT_FALSE(LockHolderOf(file.string()).claimed);
  EXPECT_TRUE(ClaimDescriptor(second));
  ::close(first);
  ::close(second);
  fs::remove(file);
}

TEST(PosixClaim, TheLockTableIsReadForExactlyTheFilesFlockEntry) {
  const std::string table =
      "1: POSIX  ADVISORY  WRITE 111 00:05:1234 0 EOF\n"    // a record lock, not a claim
      "2: FLOCK  ADVISORY  WRITE 222 00:05:999 0 EOF\n"     // another file
      "2: -> FLOCK  ADVISORY  WRITE 444 00:05:1234 0 EOF\n"  // a waiter
      "3: FLOCK  ADVISORY  WRITE 333 00:05:1234 0 EOF\n"
      "4: FLOCK  ADVISORY  WRITE 555 fd:01:1234 0 EOF\n";   // same inode, other file system
  EXPECT_EQ(FindFlockHolder(table, 0x00, 0x05, 1234), 333);
  EXPECT_EQ(FindFlockHolder(table, 0xfd, 0x01, 1234), 555);
  EXPECT_EQ(FindFlockHolder(table, 0x00, 0x05, 1235), 0);
  EXPECT_EQ(FindFlockHolder("", 0, 5, 1234), 0);
}

TEST(UsbLocation, IsThePortPathOfAUsbDeviceOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"1-1.4", "usb:1-1.4"}, {"3-2", "usb:3-2"}, {"1-1.4.2", "usb:1-1.4.2"},
      {"usb1", ""},            // a root hub
      {"1-1:1.0", ""},         // an interface
      {"0003:0483:572B.0001", ""}, {"-1", ""}, {"1-", ""}, {"", ""},
  };
  for (const auto& [name, location] : cases) EXPECT_EQ(UsbLocation(name), location) << name;
}

}  // namespace
}  // namespace varlo
