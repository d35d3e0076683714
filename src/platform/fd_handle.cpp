/*
 * Carries out report reads and writes on a non-blocking descriptor, each after a bounded wait in
 * WaitFor. That wait polls the descriptor together with an eventfd, which Cancel makes readable
 * from another thread. Read and Write then turn the wait's outcome, the errno value and the byte
 * count into a status.
 */
#include "platform/fd_handle.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace varlo {

HidOpenResult OpenFailure(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return HidOpenResult::Fail(HidOpenStatus::AccessDenied, error);
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ECONNREFUSED:
      return HidOpenResult::Fail(HidOpenStatus::NotFound, error);
    default:
      return HidOpenResult::Fail(HidOpenStatus::Failed, error);
  }
}

namespace {
bool IsGoneError(int error) {
  return error == ENODEV || error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == ESHUTDOWN;
}
}  // namespace

std::shared_ptr<FdHandle> FdHandle::Adopt(int fd, Framing framing) {
  const int cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The descriptor is owned from the call on, so it is closed here too and the caller must not
  // close it after a nullptr.
  if (cancelFd < 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<FdHandle>(fd, cancelFd, framing);
}

FdHandle::~FdHandle() {
  ::close(m_fd);
  ::close(m_cancelFd);
}

// Cancelling is permanent: nothing reads the eventfd back to zero, so a poll in flight wakes and
// later waits end at once.
void FdHandle::Cancel() {
  m_cancelled.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(m_cancelFd, &one, sizeof one);
}

FdHandle::Ready FdHandle::WaitFor(short events, Millis wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (m_cancelled.load()) return Ready::Cancelled;
    // Recomputed on every pass, so a signal doesn't restart the wait: interrupted after 300 of
    // 1000 ms, the next poll gets about 700.
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
    pollfd fds[2] = {{m_fd, events, 0}, {m_cancelFd, POLLIN, 0}};
    const int n = ::poll(fds, 2, left > 0 ? static_cast<int>(left) : 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Ready::Error;
    }
    if (fds[1].revents) return Ready::Cancelled;
    // Tested before the hang-up flags, so that data still queued when the peer closes is read
    // first.
    if (fds[0].revents & events) return Ready::Yes;
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return Ready::HungUp;
    if (n == 0) return Ready::TimedOut;
  }
}

HidReadStatus FdHandle::Read(InputData& destination, Millis wait) {
  switch (WaitFor(POLLIN, wait)) {
    case Ready::Yes: break;
    case Ready::HungUp: return HidReadStatus::Gone;
    // A timeout, a cancel and a poll error all read as Nothing; only a hang-up means the device is
    // gone.
    default: return HidReadStatus::Nothing;
  }
  // One byte more than a report, so that an oversized message shows.
  std::uint8_t buffer[kInputDataSize + 1];
  const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
  if (n < 0) return IsGoneError(errno) ? HidReadStatus::Gone : HidReadStatus::Nothing;
  if (n == 0) return m_framing == Framing::Socket ? HidReadStatus::Gone : HidReadStatus::Empty;
  // Short and oversized messages are dropped whole, and `destination` changes only when Report is
  // returned.
  if (static_cast<std::size_t>(n) != kInputDataSize) return HidReadStatus::Nothing;
  std::copy(buffer, buffer + kInputDataSize, destination.begin());
  return HidReadStatus::Report;
}

HidWriteStatus FdHandle::Write(const OutputReport& report, Millis wait) {
  switch (WaitFor(POLLOUT, wait)) {
    case Ready::Yes: break;
    case Ready::HungUp: return HidWriteStatus::Gone;
    case Ready::TimedOut: return HidWriteStatus::TimedOut;
    default: return HidWriteStatus::Failed;
  }
  const ssize_t n = m_framing == Framing::Socket
                        ? ::send(m_fd, report.data(), report.size(), MSG_NOSIGNAL)
                        : ::write(m_fd, report.data(), report.size());
  if (n < 0) return IsGoneError(errno) ? HidWriteStatus::Gone : HidWriteStatus::Failed;
  return static_cast<std::size_t>(n) == report.size() ? HidWriteStatus::Written : HidWriteStatus::Failed;
}

}  // namespace varlo
