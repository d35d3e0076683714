// An HidHandle over a POSIX file descriptor: hidraw nodes and the emulator's
// virtual-device sockets share it. Waits are poll() calls bounded by the
// caller's wait; an eventfd in every poll set lets Cancel end an operation in
// flight at once, and the descriptor is closed only after the last thread has
// let go of it. A socket write is tried at once and waits only when the
// socket's buffer is full.
//
// A hidraw write() is synchronous: poll() always calls the node writable, and
// a device that stops taking reports holds the calling thread in the kernel
// for up to 5 s. Hidraw writes therefore run on a writer thread of the handle,
// and the caller waits for it only as long as its own wait allows. The writer
// thread shares ownership of the descriptor, so neither Cancel nor the
// handle's destruction has to wait for a write stuck in the kernel.
#pragma once

#include <atomic>
#include <memory>

#include "platform/hid_backend.h"

namespace varlo {

// An errno value as the open's error.
std::error_code ErrnoError(int error);

// An open() or connect() that failed with `error` (an errno value), sorted
// into what the user is told.
HidOpenResult OpenFailure(int error);

class FdHandle final : public HidHandle {
public:
  enum class Framing {
    Hidraw,  // a read of 0 bytes is a report that completed empty; writes block
    Socket,  // a read of 0 bytes means the peer closed the connection
  };

  // Takes ownership of `fd`; nullptr if no eventfd (or, for a hidraw node, no
  // writer thread) can be had. A socket must be non-blocking; a hidraw node's
  // writes block whatever its flags say, and its reads follow a poll().
  static std::shared_ptr<FdHandle> Adopt(int fd, Framing framing);
  ~FdHandle() override;

  HidReadStatus Read(InputData& destination, Millis wait) override;
  // A hidraw write not done within `wait` returns TimedOut; while it is still
  // stuck in the kernel, later writes fail at once. The kernel cannot take a
  // started write back, so its report may still reach the device afterwards.
  HidWriteStatus Write(const OutputReport& report, Millis wait) override;
  void Cancel() override;

  struct Descriptor;
  class Writer;
  FdHandle(std::shared_ptr<const Descriptor> descriptor, int cancelFd, Framing framing, std::shared_ptr<Writer> writer);

private:
  enum class Ready { Yes, TimedOut, Cancelled, HungUp, Error };
  Ready WaitFor(short events, Millis wait);

  const std::shared_ptr<const Descriptor> m_descriptor;
  const int m_cancelFd;
  const Framing m_framing;
  const std::shared_ptr<Writer> m_writer;  // hidraw only
  std::atomic<bool> m_cancelled{false};
};

}  // namespace varlo
