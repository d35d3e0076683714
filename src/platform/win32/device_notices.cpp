/*
 * Watches for unplugged HID interfaces and tells one handler about them. The constructor starts a
 * thread that makes the window, registers it and pumps its messages; WindowProc decodes each
 * WM_DEVICECHANGE and passes a removed path to Notify, which calls the handler. The handler is
 * shared between threads under m_mutex, while the window handle crosses once, through a promise,
 * before the constructor returns.
 */
#include "platform/win32/device_notices.h"

#include <dbt.h>

#include <future>

extern "C" {
#include <hidsdi.h>
}

#include "platform/win32/wide_text.h"

namespace varlo {

namespace {
constexpr wchar_t kWindowClass[] = L"VarloIapDeviceNotices";
}  // namespace

HDEVNOTIFY RegisterHidInterfaceNotices(HWND window) {
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  ::HidD_GetHidGuid(&filter.dbcc_classguid);
  return ::RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

std::optional<std::string> RemovedInterfacePath(WPARAM event, LPARAM record) {
  if (event != DBT_DEVICEREMOVECOMPLETE || record == 0) return std::nullopt;
  const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(record);
  // Other kinds of device send the same event with a different record, so the type is checked
  // through the common header before the cast to the longer one.
  if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return std::nullopt;
  const auto* notice = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(record);
  // The name runs to its terminator, which the record's size bounds.
  const std::size_t nameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
  if (header->dbch_size <= nameOffset) return std::nullopt;
  // A record of 128 bytes with its name at offset 28 leaves 100 bytes, so at most 50 characters
  // are scanned even when no terminator comes.
  const std::size_t maxChars = (header->dbch_size - nameOffset) / sizeof(wchar_t);
  std::size_t length = 0;
  while (length < maxChars && notice->dbcc_name[length] != L'\0') ++length;
  return FromWide(std::wstring_view(notice->dbcc_name, length));
}

DeviceNoticeWindow::DeviceNoticeWindow() {
  std::promise<HWND> ready;
  auto made = ready.get_future();
  m_thread = std::thread(&DeviceNoticeWindow::Run, this, std::move(ready));
  m_window = made.get();
}

DeviceNoticeWindow::~DeviceNoticeWindow() {
  // Only the thread that made a window can destroy it, so the close is posted. WM_CLOSE destroys
  // the window, WM_DESTROY posts the quit message, the loop in Run ends and the join returns. The
  // handler must not destroy this object, as the thread would then join itself.
  if (m_window) ::PostMessageW(m_window, WM_CLOSE, 0, 0);
  if (m_thread.joinable()) m_thread.join();
}

void DeviceNoticeWindow::SetHandler(RemovalHandler handler) {
  std::lock_guard guard(m_mutex);
  m_handler = std::move(handler);
}

void DeviceNoticeWindow::Notify(const std::string& path) {
  // The handler is copied under the lock and called outside it, so it may call SetHandler itself
  // without a deadlock. A handler replaced in between can still get this one call.
  RemovalHandler handler;
  {
    std::lock_guard guard(m_mutex);
    handler = m_handler;
  }
  if (handler) handler(path);
}

LRESULT CALLBACK DeviceNoticeWindow::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Null for the messages that arrive while CreateWindowExW is still running, before Run has
  // stored the pointer.
  auto* self = reinterpret_cast<DeviceNoticeWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_DEVICECHANGE:
      if (self)
        if (const auto path = RemovedInterfacePath(wParam, lParam)) self->Notify(*path);
      return TRUE;
    case WM_CLOSE:
      ::DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wParam, lParam);
  }
}

void DeviceNoticeWindow::Run(std::promise<HWND> ready) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = &DeviceNoticeWindow::WindowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kWindowClass;
  // A second notice window of the process finds the class already there.
  ::RegisterClassExW(&windowClass);
  HWND window = ::CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  if (!window) {
    ready.set_value(nullptr);
    return;
  }
  ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  const HDEVNOTIFY registration = RegisterHidInterfaceNotices(window);
  ready.set_value(window);

  MSG message;
  // GetMessageW gives 0 for the quit message and -1 for an error; both end the loop.
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  if (registration) ::UnregisterDeviceNotification(registration);
}

}  // namespace varlo
