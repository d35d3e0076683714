/*
 * Lists the present HID interfaces and opens them for overlapped reports. Enumerate walks the
 * device set, takes each path from its detail record and asks ReadHidAttributes for the numbers;
 * Open takes such a path as narrow text, widens it again and opens it twice, once for each
 * direction. Removal notices come from a DeviceNoticeWindow that the first SetRemovalHandler call
 * creates and the backend keeps.
 */
#include "platform/win32/hid_backend_win.h"

#include <windows.h>
#include <setupapi.h>

extern "C" {
#include <hidsdi.h>
}

#include <optional>
#include <vector>

#include "platform/win32/device_notices.h"
#include "platform/win32/overlapped_handle.h"
#include "platform/win32/wide_text.h"

namespace varlo {

namespace {

// Open holds a read handle and a write handle on the same interface at once, so each must admit
// the other's access or the second open would fail.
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

// The detail record's device path; nothing when it cannot be read.
std::optional<std::wstring> InterfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data) {
  // The first call passes no buffer and is expected to fail: it is made for the size it stores. If
  // it stores none, size stays 0 and the check below gives up.
  DWORD size = 0;
  ::SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr);
  if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return std::nullopt;
  // Aligned storage for the variable-length record.
  std::vector<std::uint64_t> storage((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  // The storage is counted in whole 8-byte words: a record of 150 bytes takes (150 + 7) / 8 = 19
  // words, or 152 bytes.
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
  // This is the size of the fixed structure, not of the buffer; the call rejects a record that
  // says otherwise.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  if (!::SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, nullptr)) return std::nullopt;
  return std::wstring(detail->DevicePath);
}

// Requests on these handles need an OVERLAPPED record each, which OverlappedHandle supplies.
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
  // The numbers are written only after a successful read, so on false the caller's record is
  // unchanged.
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
  // The loop ends at the first index the system refuses, normally the one past the last interface.
  // The same data record serves each round, so its cbSize is set once.
  for (DWORD index = 0; ::SetupDiEnumDeviceInterfaces(set.get(), nullptr, &hidClass, index, &data); ++index) {
    const auto path = InterfacePath(set.get(), data);
    if (!path) continue;
    HidInterfaceInfo info;
    info.path = FromWide(*path);
    // An interface whose numbers cannot be read stays in the list, marked by attributesKnown.
    info.attributesKnown = ReadHidAttributes(info.path, info);
    found.push_back(std::move(info));
  }
  return found;
}

HidOpenResult Win32HidBackend::Open(const std::string& path, HidHandles& handles) {
  const std::wstring wide = ToWide(path);
  if (wide.empty()) return HidOpenResult::Fail(HidOpenStatus::NotFound);
  const HANDLE readHandle = OpenOverlapped(wide, GENERIC_READ);
  if (readHandle == INVALID_HANDLE_VALUE) return OpenFailure(::GetLastError());
  const HANDLE writeHandle = OpenOverlapped(wide, GENERIC_WRITE);
  if (writeHandle == INVALID_HANDLE_VALUE) {
    // Saved before CloseHandle, which may replace the last error.
    const DWORD error = ::GetLastError();
    ::CloseHandle(readHandle);
    return OpenFailure(error);
  }
  // Adopt takes ownership even when it fails, as it then closes the handle itself. If just one of
  // the two succeeds, its shared pointer closes that handle on return, so no path below calls
  // CloseHandle.
  auto reader = OverlappedHandle::Adopt(readHandle, OverlappedHandle::Framing::Hid);
  auto writer = OverlappedHandle::Adopt(writeHandle, OverlappedHandle::Framing::Hid);
  if (!reader || !writer) return HidOpenResult::Fail(HidOpenStatus::Failed, static_cast<int>(::GetLastError()));
  handles.read = std::move(reader);
  handles.write = std::move(writer);
  return HidOpenResult::Ok();
}

void Win32HidBackend::SetRemovalHandler(std::function<void(const std::string& path)> handler) {
  std::lock_guard guard(m_mutex);
  // The lock keeps two first calls from starting two windows; later calls just replace the
  // handler. A removal that arrives before SetHandler below finds no handler and is dropped.
  if (!m_notices) m_notices = std::make_unique<DeviceNoticeWindow>();
  m_notices->SetHandler(std::move(handler));
}

}  // namespace varlo
