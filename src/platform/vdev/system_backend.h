// The backend the Windows programs use: the emulator's virtual devices and
// the system's HID interfaces as one list, as the POSIX programs see the
// sockets beside the hidraw nodes.
#pragma once

#include <memory>
#include <string>

#include "platform/hid_backend.h"
#include "platform/vdev/vdev_backend.h"

namespace varlo {

std::unique_ptr<HidBackend> MakeSystemHidBackend(std::string devicesDir = DefaultVirtualDeviceDir());

}  // namespace varlo
