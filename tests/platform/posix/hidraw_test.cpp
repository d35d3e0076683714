#include "platform/posix/hidraw_backend.h"
#include "platform/posix/fd_handle.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/removal_recorder.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using test::RemovalRecorder;

constexpr std::int64_t kNoticeWaitMs = 20'000;

class FakeSysfs : public ::testing::Test {
protected:
  void SetUp() override {
    m_root = fs::temp_directory_path() / ("varlo-sysfs-" + std::to_string(::getpid()));
    fs::remove_all(m_root);
  }
  void TearDown() override { fs::remove_all(m_root); }

  // /sys/class/hidraw/<name>/device -> .../usb/1-1/1-1:1.0/0003:VVVV:PPPP.0001
  void AddNode(const std::string& name, const std::string& hidId, const char* bcdDevice) {
    const fs::path usb = m_root / "devices" / name / "1-1";
    const fs::path hid = usb / "1-1:1.0" / "hid";
    fs::create_directories(hid);
    std::ofstream(hid / "uevent") << "DRIVER=hid-generic\nHID_ID=" << hidId << "\nHID_NAME=x\n";
    if (bcdDevice) std::ofstream(usb / "bcdDevice") << bcdDevice << "\n";
    fs::create_directories(m_root / "class" / name);
    fs::create_directory_symlink(hid, m_root / "class" / name / "device");
  }

  fs::path m_root;
};

TEST_F(FakeSysfs, ListsNodesInNumericOrderWithTheirNumbers) {
  AddNode("hidraw10", "0003:00000483:0000572B", "0200");
  AddNode("hidraw2", "0003:0000046D:0000C52B", "1201");
  AddNode("hidraw3", "0003:00000483:0000572B", nullptr);
  HidrawBackend backend((m_root / "class").string(), "/dev");
  const auto list = backend.Enumerate();
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list[0].path, "/dev/hidraw2");
  EXPECT_EQ(list[0].vendorId, 0x046D);
  EXPECT_EQ(list[0].versionNumber, 0x1201);
  EXPECT_EQ(list[1].path, "/dev/hidraw3");
  EXPECT_FALSE(list[1].attributesKnown);  // no version number to be had
  EXPECT_EQ(list[2].path, "/dev/hidraw10");
  EXPECT_TRUE(list[2].attributesKnown);
  EXPECT_EQ(list[2].productId, 0x572B);
  EXPECT_EQ(list[2].versionNumber, 0x0200);
  // The USB device's port path names where it sits, whatever node it got.
  EXPECT_EQ(list[2].location, "usb:1-1");
  EXPECT_EQ(list[1].location, "");
}

TEST_F(FakeSysfs, RefusesToOpenAnythingButACharacterDevice) {
  fs::create_directories(m_root);
  const auto file = m_root / "not-a-device";
  std::ofstream(file) << "precious";
  HidrawBackend backend((m_root / "class").string(), "/dev");
  HidHandles handles;
  EXPECT_FALSE(backend.Open(file.string(), handles));
  EXPECT_FALSE(backend.Open(m_root.string(), handles));
  EXPECT_FALSE(handles.read);
  std::ifstream in(file);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "precious");
}

// A character device another open holds is refused as in use, and named by
// its holder, before it is asked anything: a pty answers no hidraw ioctl, so
// only a claim taken first tells "in use" from "no device".
TEST_F(FakeSysfs, ACharacterDeviceHeldByAnotherOpenIsInUseBeforeAnyIoctl) {
  int controller = -1;
  int held = -1;
  char name[256] = {};
  ASSERT_EQ(::openpty(&controller, &held, name, nullptr, nullptr), 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  HidrawBackend backend((m_root / "class").string(), "/dev");
  HidHandles handles;
  EXPECT_EQ(backend.Open(name, handles).status, HidOpenStatus::InUse);
  EXPECT_FALSE(handles.read);
  const HidClaim claim = backend.QueryClaim(name);
  EXPECT_TRUE(claim.claimed);
  EXPECT_EQ(claim.holder.rfind("pid " + std::to_string(::getpid()), 0), 0U) << claim.holder;

  // Let go, the same node is opened, claimed and then found to be no hidraw
  // node; the claim it took is given back.
  ::flock(held, LOCK_UN);
  EXPECT_EQ(backend.Open(name, handles).status, HidOpenStatus::Failed);
  EXPECT_FALSE(backend.QueryClaim(name).claimed);
  ::close(held);
  ::close(controller);
}

TEST_F(FakeSysfs, RemovalOfAHidrawNodeIsNoticed) {
  const fs::path dev = m_root / "dev";
  fs::create_directories(dev);
  HidrawBackend backend((m_root / "class").string(), dev.string());
  RemovalRecorder removed(backend);
  std::ofstream(dev / "hidraw7") << "";
  std::ofstream(dev / "ttyS0") << "";
  fs::remove(dev / "ttyS0");  // not a hidraw node: no notice
  fs::remove(dev / "hidraw7");
  EXPECT_EQ(removed.WaitFor(1, RealClock(), kNoticeWaitMs), std::vector<std::string>{(dev / "hidraw7").string()});
}

// The kernel drops events when the watcher falls behind: a removal lost that
// way is still reported, from a look at the folder itself.
TEST_F(FakeSysfs, RemovalLostToAQueueOverflowIsStillNoticed) {
  long queueLimit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queueLimit;
  if (queueLimit <= 0 || queueLimit > 100'000) GTEST_SKIP() << "the inotify queue limit is unknown or too large";
  const fs::path dev = m_root / "dev";
  fs::create_directories(dev);
  const int fillers = static_cast<int>(queueLimit) + 100;
  for (int i = 0; i < fillers; ++i) std::ofstream(dev / ("f" + std::to_string(i))) << "";
  std::ofstream(dev / "hidraw1") << "";
  std::ofstream(dev / "hidraw2") << "";

  HidrawBackend backend((m_root / "class").string(), dev.string());
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> removed;
  bool held = true;  // the first notice keeps the watcher from reading on
  backend.SetRemovalHandler([&](const std::string& path) {
    std::unique_lock lock(mutex);
    removed.push_back(path);
    changed.notify_all();
    changed.wait(lock, [&] { return !held; });
  });
  fs::remove(dev / "hidraw1");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return !removed.empty(); }));
  }
  for (int i = 0; i < fillers; ++i) fs::remove(dev / ("f" + std::to_string(i)));
  fs::remove(dev / "hidraw2");  // its event does not fit the queue any more
  {
    std::lock_guard guard(mutex);
    held = false;
  }
  changed.notify_all();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return removed.size() >= 2; }));
  EXPECT_EQ(removed, (std::vector<std::string>{(dev / "hidraw1").string(), (dev / "hidraw2").string()}));
}

TEST(ParseHidId, ReadsVendorAndProduct) {
  std::uint16_t v = 0, p = 0;
  EXPECT_TRUE(ParseHidId("A=1\nHID_ID=0003:00000483:0000572B\n", v, p));
  EXPECT_EQ(v, 0x0483);
  EXPECT_EQ(p, 0x572B);
  EXPECT_FALSE(ParseHidId("HID_NAME=x\n", v, p));
  EXPECT_FALSE(ParseHidId("HID_ID=garbage\n", v, p));
}

class FdHandleTest : public ::testing::Test {
protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    handle = FdHandle::Adopt(fds[0], FdHandle::Framing::Socket);
    peer = fds[1];
  }
  void TearDown() override {
    if (peer >= 0) ::close(peer);
  }

  std::shared_ptr<FdHandle> handle;
  int peer = -1;
};

TEST_F(FdHandleTest, ReadsOneReportAndRejectsOtherSizes) {
  InputData data{};
  EXPECT_EQ(handle->Read(data, Millis(0)), HidReadStatus::Nothing);
  std::uint8_t report[65] = {0xAA, 0x55, 0x07};
  ASSERT_EQ(::write(peer, report, 64), 64);
  EXPECT_EQ(handle->Read(data, Millis(1000)), HidReadStatus::Report);
  EXPECT_EQ(data[2], 0x07);
  ASSERT_EQ(::write(peer, report, 65), 65);
  EXPECT_EQ(handle->Read(data, Millis(1000)), HidReadStatus::Nothing);
}

TEST_F(FdHandleTest, WritesWholeReports) {
  OutputReport out{};
  out[1] = 0xBB;
  EXPECT_EQ(handle->Write(out, Millis(100)), HidWriteStatus::Written);
  std::uint8_t got[80];
  EXPECT_EQ(::read(peer, got, sizeof got), 65);
  EXPECT_EQ(got[1], 0xBB);
}

TEST_F(FdHandleTest, ClosedPeerIsAGoneDevice) {
  ::close(peer);
  peer = -1;
  InputData data{};
  EXPECT_EQ(handle->Read(data, Millis(1000)), HidReadStatus::Gone);
  EXPECT_EQ(handle->Write(OutputReport{}, Millis(100)), HidWriteStatus::Gone);
}

TEST_F(FdHandleTest, CancelEndsAnInFlightReadAndEveryLaterOne) {
  std::atomic<bool> inRead{false};
  HidReadStatus status = HidReadStatus::Report;
  std::thread reader([&] {
    InputData data{};
    inRead = true;
    status = handle->Read(data, Millis(60'000));  // would hang the test if Cancel did not end it
  });
  while (!inRead) std::this_thread::yield();
  handle->Cancel();
  reader.join();
  EXPECT_EQ(status, HidReadStatus::Nothing);
  std::uint8_t report[64] = {};
  ASSERT_EQ(::write(peer, report, 64), 64);
  InputData data{};
  EXPECT_EQ(handle->Read(data, Millis(1000)), HidReadStatus::Nothing);
  EXPECT_EQ(handle->Write(OutputReport{}, Millis(100)), HidWriteStatus::Failed);
}

// A node whose device went away may answer EIO: that is the device gone,
// not a write to try again. A terminal whose other side closed answers so.
TEST(HidrawWrite, EioMeansTheDeviceIsGone) {
  int controller = -1, node = -1;
  ASSERT_EQ(::openpty(&controller, &node, nullptr, nullptr, nullptr), 0);
  ::close(controller);
  auto handle = FdHandle::Adopt(node, FdHandle::Framing::Hidraw);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->Write(OutputReport{}, Millis(5'000)), HidWriteStatus::Gone);
}

}  // namespace
}  // namespace varlo
