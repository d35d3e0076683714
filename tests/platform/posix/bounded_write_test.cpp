// Hidraw writes bounded by the caller's wait although the kernel's write()
// blocks. A node whose device stopped taking reports is stood in for by a
// blocking socket whose buffer is full: its write() sits in the kernel until
// the test drains the other end, as a hidraw write sits there for up to 5 s.
#include "platform/posix/fd_handle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>

#include "link/channel.h"
#include "platform/clock.h"

namespace varlo {
namespace {

// Only a watchdog, so that a broken bound fails the test instead of hanging
// it; nothing is asserted about how fast a call returns.
constexpr auto kWatchdog = std::chrono::seconds(20);

class StuckNode : public ::testing::Test {
protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    m_peer = fds[1];
    // Filled without blocking, then handed over in blocking mode.
    const int flags = ::fcntl(fds[0], F_GETFL);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK), 0);
    const OutputReport filler{};
    while (::send(fds[0], filler.data(), filler.size(), 0) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, flags), 0);
    m_handle = FdHandle::Adopt(fds[0], FdHandle::Framing::Hidraw);
    ASSERT_TRUE(m_handle);
  }

  void TearDown() override {
    Drain();  // lets a writer thread still in the kernel finish
    ::close(m_peer);
  }

  // Takes everything queued at the other end, which lets a stuck write through.
  void Drain() {
    std::uint8_t buffer[128];
    while (::recv(m_peer, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }

  // Runs `call` on a thread of its own; nullopt when it has not returned
  // within the watchdog, in which case the node is drained so that the call
  // can end and the test fail rather than hang.
  template <typename Call>
  std::optional<std::invoke_result_t<Call>> Returns(Call call) {
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(kWatchdog) == std::future_status::ready) return result.get();
    Drain();
    result.wait();
    return std::nullopt;
  }

  std::optional<HidWriteStatus> WriteWaiting(Millis wait) {
    return Returns([this, wait] { return m_handle->Write(OutputReport{}, wait); });
  }

  // True when the other end sees the handle's descriptor closed now.
  bool PeerHungUp() {
    pollfd fd{m_peer, 0, 0};
    return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLHUP);
  }

  // True when the other end sees the descriptor closed within the watchdog;
  // whatever the stuck write sends meanwhile is drained on the way.
  bool PeerSeesCloseWhileDraining() {
    const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
    for (;;) {
      Drain();
      if (PeerHungUp()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      m_clock.Sleep(Millis(10));
    }
  }

  std::shared_ptr<FdHandle> m_handle;
  int m_peer = -1;
  SteadyClock m_clock;
};

TEST_F(StuckNode, AWriteTheDeviceDoesNotTakeTimesOutAndLaterOnesFailAtOnce) {
  EXPECT_EQ(WriteWaiting(kReportWriteWait), HidWriteStatus::TimedOut);
  // A minute's wait would show if the next write queued behind the stuck one.
  EXPECT_EQ(WriteWaiting(Millis(60'000)), HidWriteStatus::Failed);
  EXPECT_EQ(WriteWaiting(Millis(60'000)), HidWriteStatus::Failed);

  // Once the device takes the stuck report, the handle takes reports again.
  Drain();
  HidWriteStatus status = HidWriteStatus::Failed;
  for (int attempt = 0; attempt < 2000 && status != HidWriteStatus::Written; ++attempt) {
    status = m_handle->Write(OutputReport{}, kReportWriteWait);
    if (status != HidWriteStatus::Written) m_clock.Sleep(Millis(10));
  }
  EXPECT_EQ(status, HidWriteStatus::Written);
}

TEST_F(StuckNode, CancelEndsAWriteThatWaitsForTheKernel) {
  auto writer = std::async(std::launch::async, [this] { return m_handle->Write(OutputReport{}, Millis(60'000)); });
  m_clock.Sleep(Millis(50));  // mostly lands inside the write; either way it must fail
  m_handle->Cancel();
  ASSERT_EQ(writer.wait_for(kWatchdog), std::future_status::ready);
  EXPECT_EQ(writer.get(), HidWriteStatus::Failed);
  Drain();
  EXPECT_EQ(WriteWaiting(Millis(60'000)), HidWriteStatus::Failed);  // cancelled for good
}

// The channel over the stand-in node, as the removal handler closes it while
// a worker's write is stuck.
class OneNodeBackend final : public HidBackend {
public:
  explicit OneNodeBackend(std::shared_ptr<HidHandle> handle) : m_handle(std::move(handle)) {}
  std::vector<HidInterfaceInfo> Enumerate() override { return {}; }
  HidOpenResult Open(const std::string&, HidHandles& handles) override {
    handles.read = handles.write = std::exchange(m_handle, nullptr);
    return handles.read ? HidOpenResult::Ok() : HidOpenResult::Fail(HidOpenStatus::NotFound, std::make_error_code(std::errc::no_such_file_or_directory));
  }
  void SetRemovalHandler(std::function<void(const std::string&)>) override {}

private:
  std::shared_ptr<HidHandle> m_handle;
};

TEST_F(StuckNode, ClosingTheChannelNeitherWaitsForTheStuckWriteNorClosesUnderIt) {
  OneNodeBackend backend(std::exchange(m_handle, nullptr));
  HidDevice device(backend, m_clock);
  ASSERT_TRUE(device.Open("/dev/hidraw-stuck"));
  EXPECT_EQ(Returns([&] { return device.WriteReport(OutputReport{}); }), false);

  // The channel held the last reference: Close destroys the handle.
  EXPECT_EQ(Returns([&] {
              device.Close();
              return true;
            }),
            true);
  EXPECT_FALSE(device.WriteReport(OutputReport{}));
  // The writer thread still owns the descriptor while its write is in the
  // kernel, and lets it go once the write returns.
  EXPECT_FALSE(PeerHungUp());
  EXPECT_TRUE(PeerSeesCloseWhileDraining());
}

TEST(HidrawWrite, AReportTheNodeTakesIsWrittenWhole) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  auto handle = FdHandle::Adopt(fds[0], FdHandle::Framing::Hidraw);
  ASSERT_TRUE(handle);
  for (const std::uint8_t mark : {std::uint8_t{0xBB}, std::uint8_t{0xCC}}) {
    OutputReport out{};
    out[1] = mark;
    EXPECT_EQ(handle->Write(out, kReportWriteWait), HidWriteStatus::Written);
    std::uint8_t got[80];
    EXPECT_EQ(::recv(fds[1], got, sizeof got, 0), 65);
    EXPECT_EQ(got[1], mark);
  }
  handle.reset();
  ::close(fds[1]);
}

}  // namespace
}  // namespace varlo
