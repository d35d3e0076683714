// The exclusive claim on Windows: a named mutex keyed on the device's path
// (letter case folded, as the system's notices differ in case from the
// listed paths). The name lives in the global namespace, so that programs of
// every session see it; the system destroys the object with the last handle,
// so a claim never outlives its process.
#pragma once

#include <string>

#include "platform/hid_backend.h"

namespace varlo {

// The object's name for `path`.
std::wstring ClaimObjectName(const std::string& path);

// Takes the claim on `path`: Opened with the object's handle in `held`
// (close it to give the claim back), InUse when another channel holds it.
HidOpenResult TakeNamedClaim(const std::string& path, void*& held);

// Whether a channel holds the claim on `path`. The system does not say
// which process does.
HidClaim QueryNamedClaim(const std::string& path);

}  // namespace varlo
