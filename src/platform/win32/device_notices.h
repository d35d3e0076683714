// Removal notices of HID interfaces: WM_DEVICECHANGE messages for the HID
// device-interface class, taken by DeviceNoticeWindow, a hidden message-only
// window on a thread of its own. The backend starts it for the program; no
// other window registers, so a removal is reported once.
#pragma once

#include <windows.h>

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace varlo {

// Registers `window` for arrival and removal notices of HID interfaces; the
// result is for UnregisterDeviceNotification, nullptr on failure.
HDEVNOTIFY RegisterHidInterfaceNotices(HWND window);

// The interface path (UTF-8) of a WM_DEVICECHANGE message that announces a
// device interface's removal; nothing for every other event.
std::optional<std::string> RemovedInterfacePath(WPARAM event, LPARAM record);

class DeviceNoticeWindow {
public:
  using RemovalHandler = std::function<void(const std::string& path)>;

  DeviceNoticeWindow();
  ~DeviceNoticeWindow();
  DeviceNoticeWindow(const DeviceNoticeWindow&) = delete;
  DeviceNoticeWindow& operator=(const DeviceNoticeWindow&) = delete;

  // Called on the window's thread with the path of every removed interface.
  void SetHandler(RemovalHandler handler);

  // The hidden window, once it runs (nullptr if it could not be made).
  HWND window() const { return m_window; }

private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void Run(std::promise<HWND> ready);
  void Notify(const std::string& path);

  std::mutex m_mutex;
  RemovalHandler m_handler;
  HWND m_window = nullptr;
  std::thread m_thread;
};

}  // namespace varlo
