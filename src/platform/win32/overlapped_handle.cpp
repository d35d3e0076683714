#include "platform/win32/overlapped_handle.h"

#include <algorithm>
#include <chrono>

namespace varlo {

bool IsDeviceGoneError(DWORD error) {
  // The pipe errors are how the emulator's device shows an unplug.
  return error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
         error == ERROR_NO_DATA;
}

std::error_code Win32Error(DWORD error) { return {static_cast<int>(error), std::system_category()}; }

HidOpenResult OpenFailure(DWORD error) {
  const std::error_code code = Win32Error(error);
  switch (error) {
    case ERROR_ACCESS_DENIED:
      return HidOpenResult::Fail(HidOpenStatus::AccessDenied, code);
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BAD_PATHNAME:
      return HidOpenResult::Fail(HidOpenStatus::NotFound, code);
    default:
      return HidOpenResult::Fail(HidOpenStatus::Failed, code);
  }
}

std::shared_ptr<OverlappedHandle> OverlappedHandle::Adopt(HANDLE handle, Framing framing, CancelRequest cancel) {
  // Manual-reset and unsignalled: ReadFile and WriteFile clear a request's
  // event as they start it (a ResetEvent of our own would be one more trip
  // through the system per report), and a cancel stays signalled for every
  // later wait.
  HANDLE events[3] = {};
  for (auto& event : events) {
    event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) {
      for (HANDLE made : events)
        if (made) ::CloseHandle(made);
      ::CloseHandle(handle);
      return nullptr;
    }
  }
  return std::make_shared<OverlappedHandle>(handle, events[0], events[1], events[2], framing, cancel);
}

OverlappedHandle::OverlappedHandle(HANDLE handle, HANDLE readEvent, HANDLE writeEvent, HANDLE cancelEvent,
                                   Framing framing, CancelRequest cancel)
    : m_handle(handle), m_cancelEvent(cancelEvent), m_framing(framing), m_cancelRequest(cancel) {
  m_readOverlapped.hEvent = readEvent;
  m_writeOverlapped.hEvent = writeEvent;
}

OverlappedHandle::~OverlappedHandle() {
  ::CloseHandle(m_handle);
  if (m_abandoned.load()) {
    // Closing the handle ends what it still had in flight; give the driver
    // its bound to say so before the records it writes to are freed.
    for (HANDLE event : {m_readOverlapped.hEvent, m_writeOverlapped.hEvent})
      ::WaitForSingleObject(event, static_cast<DWORD>(kCancelledRequestWait.count()));
  }
  ::CloseHandle(m_readOverlapped.hEvent);
  ::CloseHandle(m_writeOverlapped.hEvent);
  ::CloseHandle(m_cancelEvent);
}

void OverlappedHandle::Cancel() {
  m_cancelled.store(true);
  ::SetEvent(m_cancelEvent);
}

namespace {

// Waits no longer than `wait`: the system ends a timed wait up to a tick
// after its time, so the wait is given the whole milliseconds left before
// its deadline, and a last look when less than one is left.
DWORD WaitWithin(const HANDLE (&events)[2], Millis wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
    const DWORD waited = ::WaitForMultipleObjects(2, events, FALSE, left > 0 ? static_cast<DWORD>(left) : 0);
    if (waited != WAIT_TIMEOUT || left <= 0) return waited;
  }
}

}  // namespace

OverlappedHandle::Outcome OverlappedHandle::Finish(OVERLAPPED& request, Millis wait, DWORD& transferred,
                                                   DWORD& error) {
  const HANDLE events[2] = {request.hEvent, m_cancelEvent};
  const DWORD waited = WaitWithin(events, wait);
  if (waited != WAIT_OBJECT_0) {
    m_cancelRequest(m_handle, &request);
    // Waits for the cancel to land, within a bound: a driver that never
    // completes the request would otherwise hold this thread for ever.
    if (::WaitForSingleObject(request.hEvent, static_cast<DWORD>(kCancelledRequestWait.count())) != WAIT_OBJECT_0) {
      m_abandoned.store(true);
      error = ERROR_DEVICE_NOT_CONNECTED;
      return Outcome::Abandoned;
    }
  }
  // A request that completed while it was being cancelled still counts, so a
  // report that arrived at the last moment is not lost.
  const bool ok = ::GetOverlappedResult(m_handle, &request, &transferred, FALSE) != FALSE;
  error = ok ? ERROR_SUCCESS : ::GetLastError();
  if (waited == WAIT_OBJECT_0 + 1) return Outcome::Cancelled;
  if (ok) return Outcome::Completed;
  if (waited == WAIT_TIMEOUT && error == ERROR_OPERATION_ABORTED) return Outcome::TimedOut;
  return Outcome::Failed;
}

void OverlappedHandle::SkipRestOfMessage(Millis wait) {
  for (;;) {
    ::ResetEvent(m_readOverlapped.hEvent);
    DWORD transferred = 0, error = ERROR_SUCCESS;
    if (!::ReadFile(m_handle, m_readBuffer.data(), static_cast<DWORD>(m_readBuffer.size()), nullptr,
                    &m_readOverlapped)) {
      error = ::GetLastError();
      if (error == ERROR_IO_PENDING && Finish(m_readOverlapped, wait, transferred, error) == Outcome::Completed)
        return;
      if (error != ERROR_MORE_DATA) return;
    } else {
      return;
    }
  }
}

HidReadStatus OverlappedHandle::Read(InputData& destination, Millis wait) {
  if (m_abandoned.load()) return HidReadStatus::Gone;
  if (m_cancelled.load()) return HidReadStatus::Nothing;
  m_readOverlapped.Offset = 0;
  m_readOverlapped.OffsetHigh = 0;
  const DWORD size = m_framing == Framing::Hid ? kOutputReportSize : kInputDataSize + 1;
  DWORD transferred = 0;
  DWORD error = ERROR_SUCCESS;
  if (!::ReadFile(m_handle, m_readBuffer.data(), size, nullptr, &m_readOverlapped)) {
    error = ::GetLastError();
    if (error == ERROR_IO_PENDING) {
      if (Finish(m_readOverlapped, wait, transferred, error) != Outcome::Completed) {
        if (IsDeviceGoneError(error)) return HidReadStatus::Gone;
        if (error == ERROR_MORE_DATA) SkipRestOfMessage(wait);
        return HidReadStatus::Nothing;
      }
    } else {
      if (IsDeviceGoneError(error)) return HidReadStatus::Gone;
      if (error == ERROR_MORE_DATA) SkipRestOfMessage(wait);
      return HidReadStatus::Nothing;
    }
  } else if (!::GetOverlappedResult(m_handle, &m_readOverlapped, &transferred, FALSE)) {
    return IsDeviceGoneError(::GetLastError()) ? HidReadStatus::Gone : HidReadStatus::Nothing;
  }

  if (transferred == 0) return HidReadStatus::Empty;
  if (m_framing == Framing::Hid) {
    if (transferred != kOutputReportSize) return HidReadStatus::Nothing;
    std::copy_n(m_readBuffer.begin() + 1, kInputDataSize, destination.begin());
  } else {
    if (transferred != kInputDataSize) return HidReadStatus::Nothing;
    std::copy_n(m_readBuffer.begin(), kInputDataSize, destination.begin());
  }
  return HidReadStatus::Report;
}

HidWriteStatus OverlappedHandle::Write(const OutputReport& report, Millis wait) {
  if (m_abandoned.load()) return HidWriteStatus::Gone;
  if (m_cancelled.load()) return HidWriteStatus::Failed;
  m_writeOverlapped.Offset = 0;
  m_writeOverlapped.OffsetHigh = 0;
  DWORD transferred = 0;
  DWORD error = ERROR_SUCCESS;
  if (!::WriteFile(m_handle, report.data(), static_cast<DWORD>(report.size()), nullptr, &m_writeOverlapped)) {
    error = ::GetLastError();
    if (error != ERROR_IO_PENDING) return IsDeviceGoneError(error) ? HidWriteStatus::Gone : HidWriteStatus::Failed;
    switch (Finish(m_writeOverlapped, wait, transferred, error)) {
      case Outcome::Completed: break;
      case Outcome::TimedOut: return HidWriteStatus::TimedOut;
      case Outcome::Cancelled: return HidWriteStatus::Failed;
      case Outcome::Failed: return IsDeviceGoneError(error) ? HidWriteStatus::Gone : HidWriteStatus::Failed;
      case Outcome::Abandoned: return HidWriteStatus::Gone;
    }
  } else if (!::GetOverlappedResult(m_handle, &m_writeOverlapped, &transferred, FALSE)) {
    return IsDeviceGoneError(::GetLastError()) ? HidWriteStatus::Gone : HidWriteStatus::Failed;
  }
  return transferred == report.size() ? HidWriteStatus::Written : HidWriteStatus::Failed;
}

}  // namespace varlo
