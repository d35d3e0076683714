// An HidHandle over a Windows file handle opened with FILE_FLAG_OVERLAPPED:
// a HID interface (one handle for reading, one for writing) or the
// emulator's message-mode pipe (one handle both ways). Each direction has its
// own overlapped record with a manual-reset event, and a third event lets
// Cancel end a wait in flight at once. The handle is closed only by the
// destructor, after the last thread has let go of the object.
#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <memory>

#include "platform/hid_backend.h"

namespace varlo {

// A Windows error that means the device (or the pipe's server) is gone.
bool IsDeviceGoneError(DWORD error);

// A Windows error code as the open's error.
std::error_code Win32Error(DWORD error);

// A CreateFileW that failed with `error`, sorted into what the user is told.
HidOpenResult OpenFailure(DWORD error);

class OverlappedHandle final : public HidHandle {
public:
  enum class Framing {
    Hid,   // reads carry the report-identifier byte before the 64 data bytes
    Pipe,  // each message is the 64 data bytes alone
  };

  // How a request in flight is called back: ::CancelIoEx, which reaches the
  // one request named and no other (the reader and the writer share a pipe
  // handle). Tests pass one that a driver ignoring cancels would be.
  using CancelRequest = BOOL(WINAPI*)(HANDLE, LPOVERLAPPED);

  // A working driver completes a cancelled request at once. One that has not
  // within this bound hangs; its handle is given up as gone, because its
  // record and buffer may still be written to.
  static constexpr Millis kCancelledRequestWait{1000};

  // Takes ownership of `handle`; nullptr (and the handle closed) when the
  // events cannot be made.
  static std::shared_ptr<OverlappedHandle> Adopt(HANDLE handle, Framing framing,
                                                 CancelRequest cancel = &::CancelIoEx);
  ~OverlappedHandle() override;
  OverlappedHandle(const OverlappedHandle&) = delete;
  OverlappedHandle& operator=(const OverlappedHandle&) = delete;

  HidReadStatus Read(InputData& destination, Millis wait) override;
  HidWriteStatus Write(const OutputReport& report, Millis wait) override;
  void Cancel() override;

  OverlappedHandle(HANDLE handle, HANDLE readEvent, HANDLE writeEvent, HANDLE cancelEvent, Framing framing,
                   CancelRequest cancel);

private:
  enum class Outcome { Completed, TimedOut, Cancelled, Failed, Abandoned };
  // Waits for a pending request; on anything but completion it is cancelled
  // and waited for, so its record and buffer are free again on return; or,
  // when the cancel does not land within kCancelledRequestWait, the handle is
  // given up (Abandoned) and every later Read and Write reports it gone.
  Outcome Finish(OVERLAPPED& request, Millis wait, DWORD& transferred, DWORD& error);
  void SkipRestOfMessage(Millis wait);

  const HANDLE m_handle;
  const HANDLE m_cancelEvent;
  const Framing m_framing;
  OVERLAPPED m_readOverlapped{};
  OVERLAPPED m_writeOverlapped{};
  // One byte more than a pipe message, so that an oversized one shows.
  std::array<std::uint8_t, kOutputReportSize> m_readBuffer{};
  std::atomic<bool> m_cancelled{false};
  std::atomic<bool> m_abandoned{false};
  const CancelRequest m_cancelRequest;
};

}  // namespace varlo
