/*
 * Presents the emulator's Unix sockets as HID interfaces and connects to one on request. Enumerate
 * checks the folder, then turns each socket name into an entry. Open checks the path again, takes
 * the lock on the claim file beside the socket, and only then connects and verifies the peer. The
 * claim's descriptor passes to the opened handles, and QueryClaim asks the same lock file who
 * holds it. Open and Enumerate both tell the one folder watcher where to look, and it serves the
 * removal handler.
 */
#include "platform/vdev/vdev_backend.h"

#include "platform/posix/folder_watcher.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/claimed_handle.h"
#include "platform/posix/fd_handle.h"
#include "platform/posix/flock_claim.h"

namespace varlo {

namespace fs = std::filesystem;

namespace {

bool FillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  // The array must also hold the terminating zero, so a path as long as the array is refused: with
  // Linux's 108 bytes, 107 characters fit and 108 do not.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Opens (creating it) the claim file of `socketPath` and takes its lock;
// the descriptor in `fd` when Opened.
HidOpenResult ClaimVirtualDevice(const std::string& socketPath, int& fd) {
  // O_NOFOLLOW makes the open fail on a symbolic link, so no file elsewhere is created or locked
  // in its place; O_CLOEXEC keeps programs the host starts from inheriting the descriptor.
  fd = ::open(ClaimFilePath(socketPath).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return OpenFailure(errno);
  struct stat info {};
  // Checking the descriptor rather than the path ensures that the file examined is the one that
  // gets locked.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) {
    ::close(fd);
    return HidOpenResult::Fail(HidOpenStatus::AccessDenied, ErrnoError(EPERM));
  }
  const HidOpenResult claimed = ClaimDescriptor(fd);
  // The caller owns `fd` only on success; after a failure it holds a closed or negative number and
  // must not be used.
  if (!claimed) ::close(fd);
  return claimed;
}

}  // namespace

// The emulator serves one host, and a second one must hear "in use", not
// find its connection closed as if the device had gone.
std::string ClaimFilePath(const std::string& socketPath) { return socketPath + ".lock"; }

std::string VirtualDeviceLocation(const std::string& path) {
  // Only the last path component is parsed and the disk is not consulted:
  // "/x/0483-572b-0200-emu.sock" gives "vdev:emu" even if no such socket exists.
  const auto id = ParseVirtualDeviceName(fs::path(path).filename().string());
  return id ? "vdev:" + id->name : std::string();
}

std::string DefaultVirtualDeviceDir() {
  if (const char* dir = std::getenv(kDevicesDirEnv); dir && *dir) return dir;
  // The session's own folder, private and emptied at logout, where there is
  // one; a relative value is not one.
  if (const char* runtime = std::getenv(kRuntimeDirEnv); runtime && runtime[0] == '/')
    return (fs::path(runtime) / "varlo-iap" / "devices").string();
  return "/tmp/varlo-iap-" + std::to_string(::getuid()) + "/devices";
}

bool IsTrustedDeviceDir(const std::string& dir, std::string* reason) {
  const auto fail = [reason](std::string why) {
    if (reason) *reason = std::move(why);
    return false;
  };
  struct stat info {};
  // lstat looks at the link itself; stat would follow it, and the symlink test below could never
  // succeed.
  if (::lstat(dir.c_str(), &info) != 0) return fail("does not exist");
  if (S_ISLNK(info.st_mode)) return fail("is a symbolic link");
  if (!S_ISDIR(info.st_mode)) return fail("is not a directory");
  if (info.st_uid != ::getuid()) return fail("belongs to another user");
  // The mask includes the set-id and sticky bits, so 01700 is refused just as 0755 is.
  if ((info.st_mode & 07777) != 0700) return fail("has a mode other than 0700");
  return true;
}

bool IsVirtualDevicePath(const std::string& path) {
  if (!ParseVirtualDeviceName(fs::path(path).filename().string())) return false;
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::getuid();
}

// The watcher's filter takes only names that parse as devices, so a claim file, which ends in
// ".sock.lock", does not pass it.
VirtualDeviceBackend::VirtualDeviceBackend(std::string devicesDir)
    : m_dir(std::move(devicesDir)),
      m_watcher(std::make_unique<FolderWatcher>(
          [](const std::string& name) { return ParseVirtualDeviceName(name).has_value(); })) {
  m_watcher->Want(m_dir);
}

VirtualDeviceBackend::~VirtualDeviceBackend() = default;

std::vector<HidInterfaceInfo> VirtualDeviceBackend::Enumerate() {
  std::vector<HidInterfaceInfo> found;
  if (!IsTrustedDeviceDir(m_dir)) return found;
  // Watch before listing, so that no socket listed here can go unnoticed.
  m_watcher->Want(m_dir);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(m_dir, ec)) {
    const std::string path = entry.path().string();
    const auto id = ParseVirtualDeviceName(entry.path().filename().string());
    if (!id || !IsVirtualDevicePath(path)) continue;
    found.push_back(HidInterfaceInfo{path, true, id->vendorId, id->productId, id->versionNumber, "vdev:" + id->name});
  }
  // Directory iteration has no defined order, so sorting keeps the list the same from call to
  // call.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return found;
}

HidOpenResult VirtualDeviceBackend::Open(const std::string& path, HidHandles& handles) {
  if (!IsVirtualDevicePath(path)) return HidOpenResult::Fail(HidOpenStatus::Failed);
  sockaddr_un address{};
  if (!FillAddress(path, address)) return HidOpenResult::Fail(HidOpenStatus::Failed);
  int claimFd = -1;
  if (const HidOpenResult claimed = ClaimVirtualDevice(path, claimFd); !claimed) return claimed;
  // From here on the claim is held, so each failure must return through this helper or the device
  // would stay "in use".
  const auto fail = [claimFd](HidOpenResult result) {
    ::close(claimFd);
    return result;
  };
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(OpenFailure(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // close may overwrite errno, so the cause of the failed connect is saved first.
    const int error = errno;
    ::close(fd);
    return fail(OpenFailure(error));
  }
  // The socket file says who made it; the peer's credentials say who answers.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
    ::close(fd);
    return fail(HidOpenResult::Fail(HidOpenStatus::AccessDenied, ErrnoError(EPERM)));
  }
  auto handle = FdHandle::Adopt(fd, FdHandle::Framing::Socket);
  if (!handle) return fail(HidOpenResult::Fail(HidOpenStatus::Failed, ErrnoError(errno)));
  std::error_code ec;
  // An explicitly given path may lie outside m_dir, so its own folder is watched too. It is made
  // absolute first because a bare file name has an empty parent path.
  m_watcher->Want(fs::absolute(path, ec).parent_path().string());
  handles.read = handle;
  handles.write = handle;
  // The claim's descriptor now belongs to the handles; `fail` must not be used after this point.
  AttachClaim(handles, [claimFd] {
    ReleaseDescriptorClaim(claimFd);
    ::close(claimFd);
  });
  return HidOpenResult::Ok();
}

HidClaim VirtualDeviceBackend::QueryClaim(const std::string& path) {
  if (!IsVirtualDevicePath(path)) return {};
  return LockHolderOf(ClaimFilePath(path));
}

// Every socket of the folder is listed, so there is nothing more to look for.
void VirtualDeviceBackend::LookFor(const VirtualDeviceId&) {}

void VirtualDeviceBackend::SetRemovalHandler(std::function<void(const std::string& path)> handler) {
  m_watcher->SetHandler(std::move(handler));
}

}  // namespace varlo
