#include "app/device_source.h"

#include <sys/stat.h>

#include <filesystem>

#include "emulator/device_emulator.h"
#include "emulator/emulated_hid_backend.h"
#include "platform/composite_backend.h"
#include "platform/hidraw/hidraw_backend.h"
#include "platform/vdev/vdev_backend.h"

namespace varlo {

namespace fs = std::filesystem;

namespace {

// One explicitly named device path, listed with the numbers its backend
// knows for it, so that it is matched and probed like a discovered one. A
// path that is not there yet lists nothing: the link loop then keeps looking,
// as it does for a device not yet plugged in. What the path is (socket or
// node) is settled the first time it is seen. Like every backend it is
// listed and opened from the link's own thread only.
class ExplicitPathBackend final : public HidBackend {
public:
  explicit ExplicitPathBackend(std::string path) : m_path(std::move(path)) {}

  std::vector<HidInterfaceInfo> Enumerate() override {
    if (!Settle()) return {};
    HidInterfaceInfo info;
    info.path = m_path;
    if (m_isSocket) {
      if (auto id = ParseVirtualDeviceName(fs::path(m_path).filename().string())) {
        info.attributesKnown = true;
        info.vendorId = id->vendorId;
        info.productId = id->productId;
        info.versionNumber = id->versionNumber;
      }
      return {info};
    }
    std::error_code ec;
    const fs::path wanted = fs::canonical(m_path, ec);
    for (const auto& listed : m_backend->Enumerate()) {
      std::error_code ec2;
      if (!ec && fs::canonical(listed.path, ec2) == wanted) {
        info = listed;
        info.path = m_path;
      }
    }
    return {info};
  }

  HidOpenResult Open(const std::string& path, HidHandles& handles) override {
    if (path != m_path || !Settle()) return HidOpenResult::Fail(HidOpenStatus::NotFound);
    return m_backend->Open(path, handles);
  }

  void SetRemovalHandler(std::function<void(const std::string&)> handler) override {
    m_handler = std::move(handler);
    if (m_backend) ForwardRemovals();
  }

private:
  // Makes the backend for what the path turned out to be; false while the
  // path is missing or names something that is no device.
  bool Settle() {
    if (m_backend) return true;
    const DevicePathKind kind = ClassifyDevicePath(m_path);
    if (kind == DevicePathKind::Socket) {
      m_isSocket = true;
      m_backend = std::make_unique<VirtualDeviceBackend>(fs::path(m_path).parent_path().string());
    } else if (kind == DevicePathKind::CharacterDevice) {
      m_backend = std::make_unique<HidrawBackend>();
    } else {
      return false;
    }
    ForwardRemovals();
    return true;
  }

  void ForwardRemovals() {
    if (!m_handler) {
      m_backend->SetRemovalHandler({});
      return;
    }
    // Notices name the node; the link knows it by the path the user gave.
    const std::string given = m_path;
    std::error_code ec;
    const std::string canonical = fs::weakly_canonical(m_path, ec).string();
    m_backend->SetRemovalHandler([handler = m_handler, given, canonical](const std::string& gone) {
      if (gone == given || gone == canonical) handler(given);
    });
  }

  std::string m_path;
  bool m_isSocket = false;
  std::unique_ptr<HidBackend> m_backend;
  std::function<void(const std::string&)> m_handler;
};

}  // namespace

DeviceSource::DeviceSource() = default;

DeviceSource::~DeviceSource() {
  // The backend's handles talk to the emulator: the backend goes first.
  backend.reset();
  emulator.reset();
}

DevicePathKind ClassifyDevicePath(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return DevicePathKind::Missing;
  if (S_ISSOCK(info.st_mode)) return DevicePathKind::Socket;
  if (S_ISCHR(info.st_mode)) return DevicePathKind::CharacterDevice;
  return DevicePathKind::NotADevice;
}

std::shared_ptr<DeviceSource> MakeDeviceSource(const std::string& spec) {
  auto source = std::make_shared<DeviceSource>();
  source->spec = spec;
  if (spec == kDeviceEmulator) {
    source->emulator = std::make_unique<DeviceEmulator>(RealClock());
    source->backend = std::make_unique<EmulatedHidBackend>(*source->emulator);
  } else if (spec == kDeviceAuto) {
    std::vector<CompositeBackend::Part> parts;
    auto vdev = std::make_unique<VirtualDeviceBackend>();
    const std::string dir = vdev->devicesDir();
    parts.push_back({std::move(vdev), [dir](const std::string& path) { return path.rfind(dir + "/", 0) == 0; }});
    parts.push_back({std::make_unique<HidrawBackend>(), {}});
    source->backend = std::make_unique<CompositeBackend>(std::move(parts));
  } else {
    source->backend = std::make_unique<ExplicitPathBackend>(spec);
  }
  return source;
}

}  // namespace varlo
