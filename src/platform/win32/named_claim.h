// The exclusive claim on Windows: a named mutex keyed on the device's whole
// path (letter case folded, as the system's notices differ in case from the
// listed paths). The name is the session's own and carries the user's SID,
// and the object grants access to that user alone: no other session sees
// it, and no other user can open one this user made. The system destroys
// the object with its last handle, so a claim never outlives its process.
#pragma once

#include <string>

#include "platform/hid_backend.h"

namespace varlo {

// The object's name for `path`, for the user running this process; empty
// when that user cannot be known.
std::wstring ClaimObjectName(const std::string& path);

// Takes the claim on `path`: Opened with the object's handle in `held`
// (close it to give the claim back), InUse when another channel of this
// user holds it. An object of that name this user may not open was made by
// another user to squat it: that is a failure with the system's reason, not
// a device in use.
HidOpenResult TakeNamedClaim(const std::string& path, void*& held);

// Whether a channel of this user holds the claim on `path`. The system does
// not say which process does.
HidClaim QueryNamedClaim(const std::string& path);

}  // namespace varlo
