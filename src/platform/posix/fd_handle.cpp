#include "platform/posix/fd_handle.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace varlo {

std::error_code ErrnoError(int error) { return {error, std::generic_category()}; }

HidOpenResult OpenFailure(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return HidOpenResult::Fail(HidOpenStatus::AccessDenied, ErrnoError(error));
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ECONNREFUSED:
      return HidOpenResult::Fail(HidOpenStatus::NotFound, ErrnoError(error));
    default:
      return HidOpenResult::Fail(HidOpenStatus::Failed, ErrnoError(error));
  }
}

namespace {

bool IsGoneError(int error) {
  // A hidraw node whose device was unplugged, or whose driver was unbound,
  // may answer EIO instead of ENODEV; nothing ever recovers from it either.
  return error == ENODEV || error == EIO || error == EPIPE || error == ECONNRESET || error == ENOTCONN ||
         error == ESHUTDOWN;
}

HidWriteStatus WriteOutcome(ssize_t written, int error) {
  if (written < 0) return IsGoneError(error) ? HidWriteStatus::Gone : HidWriteStatus::Failed;
  return static_cast<std::size_t>(written) == kOutputReportSize ? HidWriteStatus::Written : HidWriteStatus::Failed;
}

}  // namespace

struct FdHandle::Descriptor {
  explicit Descriptor(int descriptor) : fd(descriptor) {}
  ~Descriptor() { ::close(fd); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  const int fd;
};

// The hand-over between the one thread that calls Write and the writer
// thread that sits in the kernel's write() for it. The writer thread keeps
// this object, and with it the descriptor, alive until its write returns.
class FdHandle::Writer {
public:
  explicit Writer(std::shared_ptr<const Descriptor> descriptor) : m_descriptor(std::move(descriptor)) {}

  // Starts the writer thread; false (errno set) when the system has none.
  static bool Start(const std::shared_ptr<Writer>& self) {
    try {
      std::thread([self] { self->Run(); }).detach();
      return true;
    } catch (const std::system_error& error) {
      errno = error.code().value();
      return false;
    }
  }

  HidWriteStatus Write(const OutputReport& report, Millis wait, const std::atomic<bool>& cancelled) {
    std::unique_lock lock(m_mutex);
    // A write the caller gave up on is still in the kernel: the device takes
    // no reports, and queueing behind it would only stretch the wait.
    if (m_state != State::Idle) return HidWriteStatus::Failed;
    m_report = report;
    m_state = State::Requested;
    m_changed.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + wait;
    m_changed.wait_until(lock, deadline, [&] { return m_state == State::Done || cancelled.load(); });
    if (m_state == State::Done) {
      m_state = State::Idle;
      return WriteOutcome(m_written, m_error);
    }
    if (m_state == State::Requested) {
      m_state = State::Idle;  // never reached the kernel: withdrawn
    } else {
      m_abandoned = true;
    }
    return cancelled.load() ? HidWriteStatus::Failed : HidWriteStatus::TimedOut;
  }

  // Makes a waiting Write look at its cancel flag again. Taking the lock
  // orders this after the flag was set, so the wake cannot fall between the
  // waiter's test of the flag and its sleep.
  void Wake() {
    { std::lock_guard guard(m_mutex); }
    m_changed.notify_all();
  }

  void Stop() {
    {
      std::lock_guard guard(m_mutex);
      m_stop = true;
    }
    m_changed.notify_all();
  }

private:
  enum class State { Idle, Requested, InKernel, Done };

  void Run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_changed.wait(lock, [&] { return m_stop || m_state == State::Requested; });
      if (m_stop) return;
      const OutputReport report = m_report;
      m_state = State::InKernel;
      lock.unlock();
      ssize_t written;
      do {
        written = ::write(m_descriptor->fd, report.data(), report.size());
      } while (written < 0 && errno == EINTR);
      const int error = written < 0 ? errno : 0;
      lock.lock();
      if (m_abandoned) {
        m_abandoned = false;
        m_state = State::Idle;
      } else {
        m_written = written;
        m_error = error;
        m_state = State::Done;
      }
      m_changed.notify_all();
    }
  }

  const std::shared_ptr<const Descriptor> m_descriptor;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  State m_state = State::Idle;
  bool m_abandoned = false;  // the caller stopped waiting for the write in the kernel
  bool m_stop = false;
  OutputReport m_report{};
  ssize_t m_written = 0;
  int m_error = 0;
};

std::shared_ptr<FdHandle> FdHandle::Adopt(int fd, Framing framing) {
  auto descriptor = std::make_shared<const Descriptor>(fd);
  const int cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancelFd < 0) return nullptr;
  std::shared_ptr<Writer> writer;
  if (framing == Framing::Hidraw) {
    writer = std::make_shared<Writer>(descriptor);
    if (!Writer::Start(writer)) {
      const int error = errno;
      ::close(cancelFd);
      errno = error;
      return nullptr;
    }
  }
  return std::make_shared<FdHandle>(std::move(descriptor), cancelFd, framing, std::move(writer));
}

FdHandle::FdHandle(std::shared_ptr<const Descriptor> descriptor, int cancelFd, Framing framing,
                   std::shared_ptr<Writer> writer)
    : m_descriptor(std::move(descriptor)), m_cancelFd(cancelFd), m_framing(framing), m_writer(std::move(writer)) {}

FdHandle::~FdHandle() {
  // Not waited for: a writer thread stuck in the kernel closes the
  // descriptor when its write returns.
  if (m_writer) m_writer->Stop();
  ::close(m_cancelFd);
}

void FdHandle::Cancel() {
  m_cancelled.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(m_cancelFd, &one, sizeof one);
  if (m_writer) m_writer->Wake();
}

FdHandle::Ready FdHandle::WaitFor(short events, Millis wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (m_cancelled.load()) return Ready::Cancelled;
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
    pollfd fds[2] = {{m_descriptor->fd, events, 0}, {m_cancelFd, POLLIN, 0}};
    const int n = ::poll(fds, 2, left > 0 ? static_cast<int>(left) : 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Ready::Error;
    }
    if (fds[1].revents) return Ready::Cancelled;
    if (fds[0].revents & events) return Ready::Yes;
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return Ready::HungUp;
    if (n == 0) return Ready::TimedOut;
  }
}

HidReadStatus FdHandle::Read(InputData& destination, Millis wait) {
  // Polled first: a reply is seldom there yet when its read begins, and a
  // read tried before the poll would cost a system call more per report.
  switch (WaitFor(POLLIN, wait)) {
    case Ready::Yes: break;
    case Ready::HungUp: return HidReadStatus::Gone;
    default: return HidReadStatus::Nothing;
  }
  // One byte more than a report, so that an oversized message shows.
  std::uint8_t buffer[kInputDataSize + 1];
  const ssize_t n = ::read(m_descriptor->fd, buffer, sizeof buffer);
  if (n < 0) return IsGoneError(errno) ? HidReadStatus::Gone : HidReadStatus::Nothing;
  if (n == 0) return m_framing == Framing::Socket ? HidReadStatus::Gone : HidReadStatus::Empty;
  if (static_cast<std::size_t>(n) != kInputDataSize) return HidReadStatus::Nothing;
  std::copy(buffer, buffer + kInputDataSize, destination.begin());
  return HidReadStatus::Report;
}

HidWriteStatus FdHandle::Write(const OutputReport& report, Millis wait) {
  if (m_cancelled.load()) return HidWriteStatus::Failed;
  if (m_writer) return m_writer->Write(report, wait, m_cancelled);
  // A socket takes a report at once unless its buffer is full; only then is
  // there anything to wait for.
  const auto send = [&] {
    ssize_t n;
    do {
      n = ::send(m_descriptor->fd, report.data(), report.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
  };
  ssize_t n = send();
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    switch (WaitFor(POLLOUT, wait)) {
      case Ready::Yes: break;
      case Ready::HungUp: return HidWriteStatus::Gone;
      case Ready::TimedOut: return HidWriteStatus::TimedOut;
      default: return HidWriteStatus::Failed;
    }
    n = send();
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return HidWriteStatus::TimedOut;
  }
  return WriteOutcome(n, n < 0 ? errno : 0);
}

}  // namespace varlo
