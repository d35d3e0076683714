// The removal notices of the HID interface class, as WM_DEVICECHANGE
// messages to a window of the program's or to the backend's hidden one.
#include <windows.h>
#include <dbt.h>
#include <gtest/gtest.h>

#include <cstring>

#include "platform/win32/device_notices.h"

namespace varlo::test {
namespace {

// A WM_DEVICECHANGE record as the system lays it out, the name in place.
struct InterfaceNotice {
  explicit InterfaceNotice(const std::wstring& name, DWORD type = DBT_DEVTYP_DEVICEINTERFACE) {
    const std::size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * sizeof(wchar_t);
    storage.assign((size + 7) / 8, 0);
    auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(storage.data());
    record->dbcc_size = static_cast<DWORD>(size);
    record->dbcc_devicetype = type;
    std::memcpy(record->dbcc_name, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  }
  LPARAM record() { return reinterpret_cast<LPARAM>(storage.data()); }
  std::vector<std::uint64_t> storage;
};

TEST(DeviceNotices, OnlyAnInterfaceRemovalNamesAPath) {
  const std::wstring path = L"\\\\?\\HID#VID_0483&PID_572B#7&1a2b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  InterfaceNotice notice(path);
  InterfaceNotice volume(path, DBT_DEVTYP_VOLUME);
  EXPECT_EQ(RemovedInterfacePath(DBT_DEVICEREMOVECOMPLETE, notice.record()),
            "\\\\?\\HID#VID_0483&PID_572B#7&1a2b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  EXPECT_EQ(RemovedInterfacePath(DBT_DEVICEARRIVAL, notice.record()), std::nullopt);
  EXPECT_EQ(RemovedInterfacePath(DBT_DEVICEREMOVECOMPLETE, volume.record()), std::nullopt);
  EXPECT_EQ(RemovedInterfacePath(DBT_DEVICEREMOVECOMPLETE, 0), std::nullopt);
}

TEST(DeviceNotices, TheHiddenWindowHandsRemovalsToTheHandler) {
  DeviceNoticeWindow notices;
  ASSERT_NE(notices.window(), nullptr);
  std::vector<std::string> removed;
  notices.SetHandler([&](const std::string& path) { removed.push_back(path); });
  InterfaceNotice notice(L"\\\\?\\hid#vid_0483&pid_572b#1");
  // Sent, so the handler has run on the window's thread when this returns.
  EXPECT_EQ(::SendMessageW(notices.window(), WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, notice.record()), TRUE);
  ::SendMessageW(notices.window(), WM_DEVICECHANGE, DBT_DEVICEARRIVAL, notice.record());
  EXPECT_EQ(removed, std::vector<std::string>{"\\\\?\\hid#vid_0483&pid_572b#1"});
}

}  // namespace
}  // namespace varlo::test
