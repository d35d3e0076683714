/*
 * Offers one emulated device on a Unix socket of message type and carries reports between it and
 * one host at a time. Start has to succeed before Run, which sends due replies, waits in poll and
 * hands each received message to the emulator. An end of connection and an unplug both pass
 * through CloseConnection, which drops queued replies and tells the owner. A descriptor of -1
 * means closed, so teardown can be repeated, and the destructor finishes what Run left open.
 */
#include "emulator/posix/virtual_device_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "emulator/serve_deadlines.h"

namespace varlo {

namespace fs = std::filesystem;

namespace {

// Large enough to learn the size of any message a confused host sends.
constexpr std::size_t kReceiveBuffer = 4096;
constexpr int kListenBacklog = 4;

bool MakePrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  return errno == EEXIST;
}

// A connect succeeds only while some process listens there; the file left by a dead one remains
// but refuses.
bool SocketAnswers(const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answers;
}

}  // namespace

VirtualDeviceServer::VirtualDeviceServer(ServedDevice& emulator, VirtualDeviceOptions options)
    : m_emulator(emulator), m_options(std::move(options)) {}

VirtualDeviceServer::~VirtualDeviceServer() { Unplug(); }

bool VirtualDeviceServer::Start(std::string& error) {
  const fs::path dir(m_options.devicesDir);
  // The parent is made private too, when it is ours to make.
  if (dir.has_parent_path()) MakePrivateDir(dir.parent_path().string());
  if (!MakePrivateDir(dir.string())) {
    error = "cannot create the devices folder " + dir.string() + ": " + std::strerror(errno);
    return false;
  }
  std::string why;
  // MakePrivateDir takes an existing folder as it finds it, whatever its mode, so the folder
  // itself is judged here.
  if (!IsTrustedDeviceDir(dir.string(), &why)) {
    error = "the devices folder " + dir.string() + " " + why + "; refusing to offer a device in it";
    return false;
  }
  m_socketPath = (dir / VirtualDeviceFileName(m_options.id)).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal length is refused too, since the closing null byte needs room: where sun_path has 108
  // bytes, 107 characters are the most.
  if (m_socketPath.size() >= sizeof address.sun_path) {
    error = "socket path too long: " + m_socketPath;
    return false;
  }
  std::memcpy(address.sun_path, m_socketPath.c_str(), m_socketPath.size() + 1);

  struct stat info {};
  // lstat does not follow a link, so a symbolic link counts as something other than a socket and
  // is left in place.
  if (::lstat(m_socketPath.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode) || SocketAnswers(address)) {
      error = "a device named " + m_socketPath + " already exists";
      // Cleared so that Unplug, run by the destructor, does not remove a file that belongs to
      // another.
      m_socketPath.clear();
      return false;
    }
    ::unlink(m_socketPath.c_str());  // left behind by an emulator that died
  }

  m_listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The mode is set before listen, so no host can connect while the file still has its default
  // mode.
  if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(m_socketPath.c_str(), 0600) != 0 || ::listen(m_listenFd, kListenBacklog) != 0) {
    // The message is put together before close, which may change errno.
    error = "cannot offer " + m_socketPath + ": " + std::strerror(errno);
    if (m_listenFd >= 0) ::close(m_listenFd);
    m_listenFd = -1;
    m_socketPath.clear();
    return false;
  }
  return true;
}

void VirtualDeviceServer::CloseConnection() {
  if (m_connectionFd < 0) return;
  ::close(m_connectionFd);
  m_connectionFd = -1;
  // A reply nobody reads is lost with the connection, as a closed HID handle
  // loses its input buffer.
  m_emulator.DropPendingReplies();
  if (m_options.onConnectionEnded) m_options.onConnectionEnded();
}

// The connection goes first, so the owner's callback still runs for a host that was connected.
void VirtualDeviceServer::Unplug() {
  CloseConnection();
  if (m_listenFd >= 0) {
    ::close(m_listenFd);
    m_listenFd = -1;
  }
  if (!m_socketPath.empty()) {
    ::unlink(m_socketPath.c_str());
    // A host still holding its lock holds a device that is gone.
    ::unlink(ClaimFilePath(m_socketPath).c_str());
    m_socketPath.clear();
  }
}

void VirtualDeviceServer::SendReadyReplies() {
  InputData reply{};
  while (m_emulator.TakeReadyReply(reply)) {
    // With no host the reply is taken and thrown away, so the next host does not receive it.
    if (m_connectionFd < 0) continue;
    // MSG_NOSIGNAL turns a vanished host into an error instead of a SIGPIPE that ends the process.
    // When the socket is full, this reply is lost but the connection stays.
    if (::send(m_connectionFd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
        errno != EAGAIN && errno != EWOULDBLOCK)
      CloseConnection();
  }
}

// Reads until nothing is waiting or the connection is closed. True means that the emulator asked
// for an unplug, which is already done by then.
bool VirtualDeviceServer::ServeConnection() {
  std::uint8_t buffer[kReceiveBuffer];
  while (m_connectionFd >= 0) {
    const ssize_t n = ::recv(m_connectionFd, buffer, sizeof buffer, MSG_TRUNC | MSG_DONTWAIT);
    if (n == 0) {
      CloseConnection();
    } else if (n > 0) {
      // MSG_TRUNC makes recv return the message's full length: for 5000 bytes n is 5000, but only
      // 4096 are in the buffer.
      const std::size_t size = std::min(static_cast<std::size_t>(n), sizeof buffer);
      if (m_emulator.HandleHostReport(std::span(buffer, size)).unplug) {
        Unplug();
        return true;
      }
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return false;
    } else if (errno != EINTR) {
      CloseConnection();
    }
  }
  return false;
}

VirtualDeviceServer::StopReason VirtualDeviceServer::Run(int stopFd) {
  if (m_listenFd < 0) return StopReason::Failed;
  Clock& clock = m_emulator.clock();
  ServeDeadlines deadlines(m_emulator, m_options);
  for (;;) {
    SendReadyReplies();
    const std::int64_t now = clock.NowMs();
    if (deadlines.ExitDue(now)) return StopReason::UpgradeDone;
    const std::int64_t waitMs = deadlines.WaitMs(now);

    // poll skips negative descriptors and leaves their revents at 0, so a missing connection or
    // stop descriptor needs no case of its own.
    pollfd fds[3] = {{m_listenFd, POLLIN, 0}, {m_connectionFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 3, static_cast<int>(waitMs)) < 0) {
      if (errno == EINTR) continue;
      return StopReason::Failed;
    }
    // Tested first, so a stop wins over waiting messages.
    if (stopFd >= 0 && fds[2].revents) return StopReason::Stopped;

    // Any event counts, not just POLLIN: a hangup is noticed by the read that follows.
    if (m_connectionFd >= 0 && fds[1].revents && ServeConnection()) return StopReason::Unplugged;
    if (fds[0].revents & POLLIN) {
      // A host that closed and reconnects at once (the probe, then the main
      // channel) must find its old connection already gone.
      if (m_connectionFd >= 0 && ServeConnection()) return StopReason::Unplugged;
      const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        if (m_connectionFd >= 0)
          ::close(fd);  // one host at a time: the second one sees the device gone
        else
          m_connectionFd = fd;
      }
    }
  }
}

}  // namespace varlo
