// An HidHandle over a POSIX file descriptor: hidraw nodes and the emulator's
// virtual-device sockets share it. Waits are poll() calls bounded by the
// caller's wait; an eventfd in every poll set lets Cancel end an operation in
// flight at once, and the descriptor is closed only by the destructor, after
// the last thread has let go of the handle.
#pragma once

#include <atomic>
#include <memory>

#include "platform/hid_backend.h"

namespace varlo {

// An open() or connect() that failed with `error` (an errno value), sorted
// into what the user is told.
HidOpenResult OpenFailure(int error);

class FdHandle final : public HidHandle {
public:
  enum class Framing {
    Hidraw,  // a read of 0 bytes is a report that completed empty
    Socket,  // a read of 0 bytes means the peer closed the connection
  };

  // Takes ownership of `fd` (non-blocking); nullptr if no eventfd can be had.
  static std::shared_ptr<FdHandle> Adopt(int fd, Framing framing);
  ~FdHandle() override;

  HidReadStatus Read(InputData& destination, Millis wait) override;
  HidWriteStatus Write(const OutputReport& report, Millis wait) override;
  void Cancel() override;

  FdHandle(int fd, int cancelFd, Framing framing) : m_fd(fd), m_cancelFd(cancelFd), m_framing(framing) {}

private:
  enum class Ready { Yes, TimedOut, Cancelled, HungUp, Error };
  Ready WaitFor(short events, Millis wait);

  const int m_fd;
  const int m_cancelFd;
  const Framing m_framing;
  std::atomic<bool> m_cancelled{false};
};

}  // namespace varlo
