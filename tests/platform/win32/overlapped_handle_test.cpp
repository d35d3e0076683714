// The overlapped read, write and cancel of the Windows HID handle, on a
// message-mode pipe standing in for the device.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "support/win32/pipe_pair.h"
#include "platform/win32/overlapped_handle.h"

namespace varlo::test {
namespace {

using Framing = OverlappedHandle::Framing;

constexpr Millis kReadWait{50};
constexpr Millis kWriteWait{100};
// Long enough that only a cancel can end the wait before CTest gives up.
constexpr Millis kEndlessWait{600'000};

std::vector<std::uint8_t> Counting(std::size_t size, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

std::vector<std::uint8_t> HidInputReport() {
  auto report = Counting(kOutputReportSize, 0);
  report[0] = 0x00;  // the report identifier, which the handle drops
  return report;
}

// Tells when a thread's request is really pending: the handle waits for a
// request only once the system has taken it as pending (ReadFile or
// WriteFile said ERROR_IO_PENDING). The program's import of the wait is
// pointed at a stand-in for the time of one test, which signals when the
// watched thread enters the wait and then waits as the system's own does.
class PendingRequestWatch {
public:
  PendingRequestWatch() : m_entered(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    s_watch = this;
    m_slot = ImportSlot(reinterpret_cast<void*>(&::WaitForMultipleObjects));
    if (m_slot != nullptr) Patch(reinterpret_cast<void*>(&NoticingWait));
  }
  ~PendingRequestWatch() {
    if (m_slot != nullptr) Patch(reinterpret_cast<void*>(s_realWait));
    s_watch = nullptr;
    CloseHandle(m_entered);
  }
  PendingRequestWatch(const PendingRequestWatch&) = delete;
  PendingRequestWatch& operator=(const PendingRequestWatch&) = delete;

  bool Installed() const { return m_slot != nullptr; }
  // Called on the thread whose request is awaited, before it starts it.
  void WatchThisThread() { m_thread.store(GetCurrentThreadId()); }
  // Blocks until the watched thread waits for a pending request.
  bool AwaitPending() { return WaitForSingleObject(m_entered, 60'000) == WAIT_OBJECT_0; }

private:
  using WaitFunction = DWORD(WINAPI*)(DWORD, const HANDLE*, BOOL, DWORD);

  static DWORD WINAPI NoticingWait(DWORD count, const HANDLE* handles, BOOL all, DWORD milliseconds) {
    if (PendingRequestWatch* watch = s_watch; watch != nullptr && GetCurrentThreadId() == watch->m_thread.load())
      SetEvent(watch->m_entered);
    return s_realWait(count, handles, all, milliseconds);
  }

  // The program's import address table entry that holds `function`.
  static void** ImportSlot(void* function) {
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return nullptr;
    for (auto* library = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         library->Name != 0; ++library) {
      for (auto* slot = reinterpret_cast<void**>(base + library->FirstThunk); *slot != nullptr; ++slot) {
        if (*slot == function) {
          s_realWait = reinterpret_cast<WaitFunction>(function);
          return slot;
        }
      }
    }
    return nullptr;
  }

  void Patch(void* function) {
    DWORD previous = 0;
    VirtualProtect(m_slot, sizeof *m_slot, PAGE_READWRITE, &previous);
    *m_slot = function;
    VirtualProtect(m_slot, sizeof *m_slot, previous, &previous);
  }

  static inline PendingRequestWatch* s_watch = nullptr;
  static inline WaitFunction s_realWait = nullptr;
  HANDLE m_entered;
  void** m_slot = nullptr;
  std::atomic<DWORD> m_thread{0};
};

struct ReadCase {
  const char* name;
  Framing framing;
  enum { Message, NoMessage, ServerGone } device;
  std::vector<std::uint8_t> message;
  HidReadStatus expected;
};

class ReadOutcomes : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadOutcomes, MapsWhatTheDeviceDid) {
  const ReadCase& c = GetParam();
  PipePair pipe;
  auto handle = OverlappedHandle::Adopt(pipe.TakeClient(), c.framing);
  ASSERT_TRUE(handle);
  if (c.device == ReadCase::Message) {
    ASSERT_TRUE(pipe.Send(c.message));
  } else if (c.device == ReadCase::ServerGone) {
    pipe.CloseServer();
  }

  InputData data{};
  data.fill(0xEE);
  EXPECT_EQ(handle->Read(data, kReadWait), c.expected);
  if (c.expected == HidReadStatus::Report) {
    const auto expected = Counting(kInputDataSize, 1);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), expected.begin()));
  } else {
    EXPECT_EQ(data[0], 0xEE) << "the destination is left alone";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Win32, ReadOutcomes,
    ::testing::Values(ReadCase{"HidReport", Framing::Hid, ReadCase::Message, HidInputReport(), HidReadStatus::Report},
                      ReadCase{"HidEmpty", Framing::Hid, ReadCase::Message, {}, HidReadStatus::Empty},
                      ReadCase{"HidNothing", Framing::Hid, ReadCase::NoMessage, {}, HidReadStatus::Nothing},
                      ReadCase{"HidGone", Framing::Hid, ReadCase::ServerGone, {}, HidReadStatus::Gone},
                      ReadCase{"PipeReport", Framing::Pipe, ReadCase::Message, Counting(64, 1), HidReadStatus::Report},
                      ReadCase{"PipeShort", Framing::Pipe, ReadCase::Message, Counting(10, 1), HidReadStatus::Nothing},
                      ReadCase{"PipeOversized", Framing::Pipe, ReadCase::Message, Counting(200, 1),
                               HidReadStatus::Nothing},
                      ReadCase{"PipeGone", Framing::Pipe, ReadCase::ServerGone, {}, HidReadStatus::Gone}),
    [](const auto& row) { return std::string(row.param.name); });

// A timed-out read is cancelled: it must not swallow the report that comes
// next, nor leave its event set for the next read.
TEST(OverlappedHandle, TimedOutReadLeavesTheNextReportIntact) {
  PipePair pipe;
  auto handle = OverlappedHandle::Adopt(pipe.TakeClient(), Framing::Hid);
  ASSERT_TRUE(handle);
  InputData data{};
  EXPECT_EQ(handle->Read(data, kReadWait), HidReadStatus::Nothing);
  EXPECT_EQ(handle->Read(data, kReadWait), HidReadStatus::Nothing);
  ASSERT_TRUE(pipe.Send(HidInputReport()));
  EXPECT_EQ(handle->Read(data, kReadWait), HidReadStatus::Report);
  EXPECT_EQ(data[0], 1);
}

// An oversized message is skipped whole: the next one reads as it was sent.
TEST(OverlappedHandle, OversizedMessageDoesNotSpillIntoTheNext) {
  PipePair pipe;
  auto handle = OverlappedHandle::Adopt(pipe.TakeClient(), Framing::Pipe);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(pipe.Send(Counting(300, 100)));
  ASSERT_TRUE(pipe.Send(Counting(64, 1)));
  InputData data{};
  EXPECT_EQ(handle->Read(data, kReadWait), HidReadStatus::Nothing);
  EXPECT_EQ(handle->Read(data, kReadWait), HidReadStatus::Report);
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(data[63], 64);
}

TEST(OverlappedHandle, WriteSendsOneMessageOfSixtyFiveBytes) {
  PipePair pipe;
  auto handle = OverlappedHandle::Adopt(pipe.TakeClient(), Framing::Hid);
  ASSERT_TRUE(handle);
  OutputReport report{};
  std::iota(report.begin(), report.end(), std::uint8_t{0});
  EXPECT_EQ(handle->Write(report, kWriteWait), HidWriteStatus::Written);
  const auto received = pipe.Receive();
  EXPECT_EQ(received, std::vector<std::uint8_t>(report.begin(), report.end()));
}

TEST(OverlappedHandle, WriteToAGoneDeviceSaysGone) {
  PipePair pipe;
  auto handle = OverlappedHandle::Adopt(pipe.TakeClient(), Framing::Hid);
  ASSERT_TRUE(handle);
  pipe.CloseServer();
  EXPECT_EQ(handle->Write(OutputReport{}, kWriteWait), HidWriteStatus::Gone);
}

// A device that takes nothing: the write times out and is cancelled.
TEST(OverlappedHandle, WriteThatTheDeviceDoesNotTakeTimesOut) {
  PipePair pipe(0);
  auto handle = OverlappedHandle::Adopt(pipe.TakeClient(), Framing::Hid);
  ASSERT_TRUE(handle);
  OutputReport first{};
  first.fill(0x11);
  HidWriteStatus status = HidWriteStatus::Written;
  // The pipe may buffer a few messages before it pushes back.
  for (int i = 0; i < 256 && status == HidWriteStatus::Written; ++i) status = handle->Write(first, kWriteWait);
  ASSERT_EQ(status, HidWriteStatus::TimedOut);
}

// A driver that never completes a cancelled request: the handle is given up
// as gone, and nothing reads or writes through it again.
BOOL WINAPI IgnoreCancel(HANDLE, LPOVERLAPPED) { return TRUE; }

TEST(OverlappedHandle, ARequestThatIgnoresItsCancelGivesTheHandleUp) {
  PipePair pipe;
  auto handle = OverlappedHandle::Adopt(pipe.TakeClient(), Framing::Hid, &IgnoreCancel);
  ASSERT_TRUE(handle);
  InputData data{};
  EXPECT_EQ(handle->Read(data, kReadWait), HidReadStatus::Gone);
  ASSERT_TRUE(pipe.Send(HidInputReport()));
  EXPECT_EQ(handle->Read(data, kReadWait), HidReadStatus::Gone);
  EXPECT_EQ(handle->Write(OutputReport{}, kWriteWait), HidWriteStatus::Gone);
}

TEST(OverlappedHandle, AWriteThatIgnoresItsCancelGivesTheHandleUp) {
  PipePair pipe(0);
  auto handle = OverlappedHandle::Adopt(pipe.TakeClient(), Framing::Hid, &IgnoreCancel);
  ASSERT_TRUE(handle);
  HidWriteStatus status = HidWriteStatus::Written;
  for (int i = 0; i < 256 && status == HidWriteStatus::Written; ++i) status = handle->Write(OutputReport{}, kWriteWait);
  EXPECT_EQ(status, HidWriteStatus::Gone);
  InputData data{};
  EXPECT_EQ(handle->Read(data, kReadWait), HidReadStatus::Gone);
}

TEST(OverlappedHandle, CancelFromAnotherThreadEndsAReadAtOnce) {
  PipePair pipe;
  auto handle = OverlappedHandle::Adopt(pipe.TakeClient(), Framing::Hid);
  ASSERT_TRUE(handle);
  PendingRequestWatch watch;
  ASSERT_TRUE(watch.Installed());
  HidReadStatus status = HidReadStatus::Report;
  std::thread reader([&] {
    watch.WatchThisThread();
    InputData data{};
    status = handle->Read(data, kEndlessWait);
  });
  ASSERT_TRUE(watch.AwaitPending());
  handle->Cancel();
  reader.join();
  EXPECT_EQ(status, HidReadStatus::Nothing);
  // Every later operation fails at once, even with a report waiting.
  ASSERT_TRUE(pipe.Send(HidInputReport()));
  InputData data{};
  EXPECT_EQ(handle->Read(data, kEndlessWait), HidReadStatus::Nothing);
  EXPECT_EQ(handle->Write(OutputReport{}, kEndlessWait), HidWriteStatus::Failed);
}

// The device goes while a read waits for it: the read ends as gone, not as a
// read that completed empty.
TEST(OverlappedHandle, DeviceGoingDuringAReadIsGone) {
  PipePair pipe;
  auto handle = OverlappedHandle::Adopt(pipe.TakeClient(), Framing::Hid);
  ASSERT_TRUE(handle);
  PendingRequestWatch watch;
  ASSERT_TRUE(watch.Installed());
  HidReadStatus status = HidReadStatus::Report;
  std::thread reader([&] {
    watch.WatchThisThread();
    InputData data{};
    status = handle->Read(data, kEndlessWait);
  });
  ASSERT_TRUE(watch.AwaitPending());
  pipe.CloseServer();
  reader.join();
  EXPECT_EQ(status, HidReadStatus::Gone);
}

// One pipe handle carries both directions: a read waiting on one thread
// and a write on another do not disturb each other.
TEST(OverlappedHandle, ReadAndWriteOnOneHandleFromTwoThreads) {
  PipePair pipe;
  auto handle = OverlappedHandle::Adopt(pipe.TakeClient(), Framing::Pipe);
  ASSERT_TRUE(handle);
  PendingRequestWatch watch;
  ASSERT_TRUE(watch.Installed());
  HidReadStatus status = HidReadStatus::Nothing;
  InputData data{};
  std::thread reader([&] {
    watch.WatchThisThread();
    status = handle->Read(data, kEndlessWait);
  });
  ASSERT_TRUE(watch.AwaitPending());
  OutputReport report{};
  report[1] = 0xBB;
  EXPECT_EQ(handle->Write(report, kWriteWait), HidWriteStatus::Written);
  EXPECT_EQ(pipe.Receive().size(), kOutputReportSize);
  ASSERT_TRUE(pipe.Send(Counting(64, 1)));
  reader.join();
  EXPECT_EQ(status, HidReadStatus::Report);
  EXPECT_EQ(data[0], 1);
}

}  // namespace
}  // namespace varlo::test
