/*
 * Takes and releases the exclusive claim with flock, and finds out who holds it without touching
 * the lock. The query side identifies the file by stat, searches the kernel's lock table for it
 * and then looks up the process name.
 */
#include "platform/posix/flock_claim.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/posix/fd_handle.h"

namespace varlo {

HidOpenResult ClaimDescriptor(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return HidOpenResult::Ok();
    // A signal may interrupt the call even though it does not wait for the lock, so it is tried
    // again.
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return HidOpenResult::Fail(HidOpenStatus::InUse);
    return HidOpenResult::Fail(HidOpenStatus::Failed, ErrnoError(errno));
  }
}

void ReleaseDescriptorClaim(int fd) { ::flock(fd, LOCK_UN); }

long FindFlockHolder(const std::string& table, unsigned majorDev, unsigned minorDev, unsigned long inode) {
  // "1: FLOCK  ADVISORY  WRITE 4711 00:05:1234 0 EOF"; waiters are marked "->".
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access;
    long pid = 0;
    std::string where;
    // A waiter's second field is "->", so it fails this test and only holders remain.
    if (!(fields >> number >> kind) || kind != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> where)) continue;
    unsigned major = 0, minor = 0;
    unsigned long ino = 0;
    // Device numbers are hex, the inode decimal: "00:05:1234" gives 0, 5 and 1234.
    if (std::sscanf(where.c_str(), "%x:%x:%lu", &major, &minor, &ino) != 3) continue;
    if (major == majorDev && minor == minorDev && ino == inode && pid > 0) return pid;
  }
  return 0;
}

HidClaim LockHolderOf(const std::string& path, const std::string& lockTable) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  std::ifstream in(lockTable);
  std::stringstream text;
  text << in.rdbuf();
  const long pid = FindFlockHolder(text.str(), ::major(info.st_dev), ::minor(info.st_dev),
                                   static_cast<unsigned long>(info.st_ino));
  if (pid == 0) return {};
  HidClaim claim{true, "pid " + std::to_string(pid)};
  // If the name cannot be read, the holder stays as just "pid 4711".
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (std::getline(comm, name) && !name.empty()) claim.holder += " (" + name + ")";
  return claim;
}

}  // namespace varlo
