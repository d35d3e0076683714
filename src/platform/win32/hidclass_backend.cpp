#include "platform/win32/hidclass_backend.h"

#include <windows.h>
#include <initguid.h>
#include <cfgmgr32.h>
#include <devpkey.h>
#include <setupapi.h>

extern "C" {
#include <hidsdi.h>
}

#include <optional>
#include <vector>

#include "platform/claimed_handle.h"
#include "platform/win32/device_notices.h"
#include "platform/win32/named_claim.h"
#include "platform/win32/overlapped_handle.h"
#include "platform/win32/wide_text.h"

namespace varlo {

namespace {

constexpr DWORD kShareBoth = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The device set of the present HID interfaces, released on every way out.
class InterfaceSet {
public:
  explicit InterfaceSet(const GUID& hidClass)
      : m_set(::SetupDiGetClassDevsW(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {}
  ~InterfaceSet() {
    if (m_set != INVALID_HANDLE_VALUE) ::SetupDiDestroyDeviceInfoList(m_set);
  }
  InterfaceSet(const InterfaceSet&) = delete;
  InterfaceSet& operator=(const InterfaceSet&) = delete;
  HDEVINFO get() const { return m_set; }
  bool valid() const { return m_set != INVALID_HANDLE_VALUE; }

private:
  HDEVINFO m_set;
};

// The detail record's device path, and the device node it belongs to;
// nothing when it cannot be read.
std::optional<std::wstring> InterfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data, DEVINST& node) {
  DWORD size = 0;
  ::SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr);
  if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return std::nullopt;
  // Aligned storage for the variable-length record.
  std::vector<std::uint64_t> storage((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  if (!::SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, &device)) return std::nullopt;
  node = device.DevInst;
  return std::wstring(detail->DevicePath);
}

// Levels above the HID node where the USB port's location may be kept: the
// HID node, a composite device's interface, the USB device.
constexpr int kLocationLevels = 3;

// The first location path the system keeps for the node or one of its
// parents ("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)"), as "usb:…"; empty
// when none says.
std::string LocationOf(DEVINST node) {
  for (int level = 0; level < kLocationLevels; ++level) {
    DEVPROPTYPE type = 0;
    ULONG size = 0;
    if (::CM_Get_DevNode_PropertyW(node, &DEVPKEY_Device_LocationPaths, &type, nullptr, &size, 0) ==
            CR_BUFFER_SMALL &&
        type == DEVPROP_TYPE_STRING_LIST && size >= sizeof(wchar_t)) {
      std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, L'\0');
      if (::CM_Get_DevNode_PropertyW(node, &DEVPKEY_Device_LocationPaths, &type,
                                     reinterpret_cast<PBYTE>(text.data()), &size, 0) == CR_SUCCESS &&
          text[0] != L'\0')
        return "usb:" + FromWide(std::wstring(text.data()));
    }
    DEVINST parent = 0;
    if (::CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) break;
    node = parent;
  }
  return {};
}

HANDLE OpenOverlapped(const std::wstring& path, DWORD access) {
  return ::CreateFileW(path.c_str(), access, kShareBoth, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

bool ReadHidAttributes(const std::string& path, HidInterfaceInfo& info) {
  const std::wstring wide = ToWide(path);
  if (wide.empty()) return false;
  // No access rights: the attributes can be read even of an interface that
  // another program holds open, or that this user may not read from.
  const HANDLE handle = ::CreateFileW(wide.c_str(), 0, kShareBoth, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                      nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  HIDD_ATTRIBUTES attributes{};
  attributes.Size = sizeof attributes;
  const bool read = ::HidD_GetAttributes(handle, &attributes) != FALSE;
  ::CloseHandle(handle);
  if (!read) return false;
  info.vendorId = attributes.VendorID;
  info.productId = attributes.ProductID;
  info.versionNumber = attributes.VersionNumber;
  return true;
}

Win32HidBackend::Win32HidBackend() = default;
Win32HidBackend::~Win32HidBackend() = default;

std::vector<HidInterfaceInfo> Win32HidBackend::Enumerate() {
  std::vector<HidInterfaceInfo> found;
  GUID hidClass{};
  ::HidD_GetHidGuid(&hidClass);
  const InterfaceSet set(hidClass);
  if (!set.valid()) return found;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  for (DWORD index = 0; ::SetupDiEnumDeviceInterfaces(set.get(), nullptr, &hidClass, index, &data); ++index) {
    DEVINST node = 0;
    const auto path = InterfacePath(set.get(), data, node);
    if (!path) continue;
    HidInterfaceInfo info;
    info.path = FromWide(*path);
    info.attributesKnown = ReadHidAttributes(info.path, info);
    info.location = LocationOf(node);
    found.push_back(std::move(info));
  }
  return found;
}

HidOpenResult Win32HidBackend::Open(const std::string& path, HidHandles& handles) {
  const std::wstring wide = ToWide(path);
  if (wide.empty()) return HidOpenResult::Fail(HidOpenStatus::NotFound);
  // The interface is shared for reading and writing with whatever else uses
  // HID (the system's own input stack does); the claim is what keeps a second
  // program of ours off it.
  void* claim = nullptr;
  if (const HidOpenResult claimed = TakeNamedClaim(path, claim); !claimed) return claimed;
  const auto fail = [claim](HidOpenResult result) {
    ::CloseHandle(claim);
    return result;
  };
  const HANDLE readHandle = OpenOverlapped(wide, GENERIC_READ);
  if (readHandle == INVALID_HANDLE_VALUE) return fail(OpenFailure(::GetLastError()));
  const HANDLE writeHandle = OpenOverlapped(wide, GENERIC_WRITE);
  if (writeHandle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(readHandle);
    return fail(OpenFailure(error));
  }
  // Asked on the handle itself: the interface this handle reaches.
  HIDD_ATTRIBUTES attributes{};
  attributes.Size = sizeof attributes;
  std::optional<HidDeviceIds> ids;
  if (::HidD_GetAttributes(readHandle, &attributes)) ids = HidDeviceIds{attributes.VendorID, attributes.ProductID};
  auto reader = OverlappedHandle::Adopt(readHandle, OverlappedHandle::Framing::Hid);
  auto writer = OverlappedHandle::Adopt(writeHandle, OverlappedHandle::Framing::Hid);
  if (!reader || !writer) return fail(HidOpenResult::Fail(HidOpenStatus::Failed, Win32Error(::GetLastError())));
  handles.read = std::move(reader);
  handles.write = std::move(writer);
  handles.ids = ids;
  AttachClaim(handles, [claim] { ::CloseHandle(claim); });
  return HidOpenResult::Ok();
}

HidClaim Win32HidBackend::QueryClaim(const std::string& path) { return QueryNamedClaim(path); }

void Win32HidBackend::SetRemovalHandler(std::function<void(const std::string& path)> handler) {
  std::lock_guard guard(m_mutex);
  if (!m_notices) m_notices = std::make_unique<DeviceNoticeWindow>();
  m_notices->SetHandler(std::move(handler));
}

}  // namespace varlo
