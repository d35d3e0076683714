#include "app/device_source.h"

#include "app/device_source_system.h"
#include "emulator/device_emulator.h"
#include "emulator/emulated_hid_backend.h"
#include "link/device_list.h"

namespace varlo {

namespace {

// One explicitly named device path, listed with the numbers its backend
// knows for it, so that it is matched and probed like a discovered one. A
// path that is not there yet lists nothing: the link loop then keeps looking,
// as it does for a device not yet plugged in. What the path is (a virtual
// device or a HID interface) is settled the first time it is seen. Like every
// backend it is listed and opened from the link's own thread only.
class ExplicitPathBackend final : public HidBackend {
public:
  explicit ExplicitPathBackend(std::string path) : m_path(std::move(path)) {}

  std::vector<HidInterfaceInfo> Enumerate() override {
    if (!Settle()) return {};
    HidInterfaceInfo info;
    info.path = m_path;
    if (m_isVirtual) {
      if (auto id = system_devices::VirtualDeviceIdOf(m_path)) {
        info.attributesKnown = true;
        info.vendorId = id->vendorId;
        info.productId = id->productId;
        info.versionNumber = id->versionNumber;
        info.location = "vdev:" + id->name;
      }
      return {info};
    }
    for (const auto& listed : m_backend->Enumerate()) {
      if (m_isGiven(listed.path)) {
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

  HidClaim QueryClaim(const std::string& path) override {
    if (path != m_path || !Settle()) return {};
    return m_backend->QueryClaim(path);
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
    if (kind == DevicePathKind::VirtualDevice) {
      m_isVirtual = true;
      m_backend = system_devices::MakeVirtualDeviceBackendFor(m_path);
    } else if (kind == DevicePathKind::HidInterface) {
      m_backend = system_devices::MakeHidInterfaceBackend();
    } else {
      return false;
    }
    m_isGiven = system_devices::SamePathAs(m_path);
    ForwardRemovals();
    return true;
  }

  void ForwardRemovals() {
    if (!m_handler) {
      m_backend->SetRemovalHandler({});
      return;
    }
    // Notices name the interface as the system does; the link knows it by
    // the path the user gave.
    m_backend->SetRemovalHandler([handler = m_handler, given = m_path, isGiven = m_isGiven](const std::string& gone) {
      if (isGiven(gone)) handler(given);
    });
  }

  std::string m_path;
  bool m_isVirtual = false;
  std::function<bool(const std::string&)> m_isGiven;
  std::unique_ptr<HidBackend> m_backend;
  std::function<void(const std::string&)> m_handler;
};

}  // namespace

bool IsNamedDeviceSpec(const std::string& spec) {
  const DeviceSpec::Kind kind = ParseDeviceSpec(spec).kind;
  return kind == DeviceSpec::Kind::Location || kind == DeviceSpec::Kind::Identity;
}

DeviceSource::DeviceSource() = default;

DeviceSource::~DeviceSource() {
  // The backend's handles talk to the emulator: the backend goes first.
  backend.reset();
  emulator.reset();
}

std::shared_ptr<DeviceSource> MakeDeviceSource(const std::string& spec) {
  auto source = std::make_shared<DeviceSource>();
  source->spec = spec;
  if (spec == kDeviceEmulator) {
    source->emulator = std::make_unique<DeviceEmulator>(RealClock());
    source->backend = std::make_unique<EmulatedHidBackend>(*source->emulator);
  } else if (spec == kDeviceAuto || IsNamedDeviceSpec(spec)) {
    // A device named by its location or identity is looked for among all.
    source->backend = system_devices::MakeAutoBackend();
  } else {
    source->backend = std::make_unique<ExplicitPathBackend>(spec);
  }
  return source;
}

}  // namespace varlo
