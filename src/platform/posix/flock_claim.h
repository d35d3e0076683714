// The exclusive claim on POSIX systems: an advisory lock (flock) on an open
// file description. The kernel drops it with the last descriptor of that
// description, so a claim never outlives its process.
#pragma once

#include <string>

#include "platform/hid_backend.h"

namespace varlo {

// Takes the claim on `fd` without waiting: Opened, InUse when another open
// description of the same file holds it, Failed (with errno) otherwise.
HidOpenResult ClaimDescriptor(int fd);

// Gives the claim on `fd` back; the descriptor stays open.
void ReleaseDescriptorClaim(int fd);

// Who holds a lock on the file at `path`, as the kernel's lock table
// (/proc/locks) tells. `lockTable` is a parameter for tests.
HidClaim LockHolderOf(const std::string& path, const std::string& lockTable = "/proc/locks");

// Finds the flock entry of device `majorDev`:`minorDev`, inode `inode` in the
// text of a lock table; its pid, or 0 when there is none.
long FindFlockHolder(const std::string& table, unsigned majorDev, unsigned minorDev, unsigned long inode);

}  // namespace varlo
