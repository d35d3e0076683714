// Virtual devices: the device emulator running as its own process offers
// each device as a Unix SOCK_SEQPACKET socket in a private folder, and this
// backend lists those sockets as present HID interfaces. One connection is
// both the read and the write handle; each message is one report (65 bytes
// to the device, 64 back).
//
// On Windows the device is a message-mode named pipe that only its user may
// open, "<devices dir>-<vendor>-<product>-<version>-<name>", where the devices
// "folder" is the pipe-name prefix \\.\pipe\varlo-iap-<user>.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/hid_backend.h"

namespace varlo {

class FolderWatcher;
class PipeWatcher;

// Overrides the devices folder for both the emulator and the host, so that
// tests and rehearsals need not share the user's default one.
inline constexpr const char* kDevicesDirEnv = "VARLO_IAP_DEVICES_DIR";

inline constexpr const char* kRuntimeDirEnv = "XDG_RUNTIME_DIR";

// The folder named by kDevicesDirEnv; else <$XDG_RUNTIME_DIR>/varlo-iap/devices
// when that is set; else /tmp/varlo-iap-<uid>/devices. The emulator offers
// its devices there and the host looks there.
std::string DefaultVirtualDeviceDir();

// A folder is trusted only when it is a real directory (not a symlink) owned
// by this user with mode 0700: nobody else can then plant a device in it
// that would receive firmware. `reason` says why not.
bool IsTrustedDeviceDir(const std::string& dir, std::string* reason = nullptr);

struct VirtualDeviceId {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t versionNumber = 0;
  std::string name;
};

// "<vendor>-<product>-<version>-<name>.sock", four lower-case hex digits
// each; the name is letters, digits, '_', '.' and '-'.
std::optional<VirtualDeviceId> ParseVirtualDeviceName(std::string_view fileName);
std::string VirtualDeviceFileName(const VirtualDeviceId& id);

// The same without ".sock": the device's part of a pipe name.
std::optional<VirtualDeviceId> ParseVirtualDeviceStem(std::string_view stem);
std::string VirtualDeviceStem(const VirtualDeviceId& id);

// The device the emulator offers unless told otherwise.
inline const VirtualDeviceId kDefaultVirtualDevice{0x0483, 0x572B, 0x0200, "emu"};

// The file beside a virtual device's socket whose lock is the device's
// claim; the emulator removes it with the socket.
std::string ClaimFilePath(const std::string& socketPath);

// "vdev:NAME" for a virtual device's path; empty for any other path.
std::string VirtualDeviceLocation(const std::string& path);

// The path names a socket of this user with a virtual-device name; an
// explicitly given device path is opened only then.
bool IsVirtualDevicePath(const std::string& path);

class VirtualDeviceBackend final : public HidBackend {
public:
  explicit VirtualDeviceBackend(std::string devicesDir = DefaultVirtualDeviceDir());
  ~VirtualDeviceBackend() override;
  VirtualDeviceBackend(const VirtualDeviceBackend&) = delete;
  VirtualDeviceBackend& operator=(const VirtualDeviceBackend&) = delete;

  // The sockets of a trusted devices folder, in name order; nothing otherwise.
  std::vector<HidInterfaceInfo> Enumerate() override;
  // Connects to a virtual-device socket (listed or given explicitly).
  HidOpenResult Open(const std::string& path, HidHandles& handles) override;
  // Who holds the device's claim (a lock beside its socket, or on Windows a
  // named object keyed on its pipe).
  HidClaim QueryClaim(const std::string& path) override;
  // Removal notices come from a watcher thread when a socket file goes.
  void SetRemovalHandler(std::function<void(const std::string& path)> handler) override;

  const std::string& devicesDir() const { return m_dir; }

  // Windows: where the system cannot list its pipes (wine), Enumerate looks
  // for the pipes the emulator's index names, the default device and each
  // device named here.
  void LookFor(const VirtualDeviceId& id);

private:
  std::string m_dir;
  std::shared_ptr<FolderWatcher> m_watcher;
  // Windows: the pipe watcher and the names looked for.
  std::shared_ptr<PipeWatcher> m_pipes;
  std::vector<std::string> m_stems;
};

}  // namespace varlo
