// The emulated device as a virtual USB device on Windows: a message-mode
// named pipe, "<devices prefix>-<vendor>-<product>-<version>-<name>", that only
// this user may open and that the host's virtual-device backend lists and
// opens. One host at a time; the device keeps its state across connections.
// Closing the pipe is the unplug. Runs on the real clock.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "emulator/device_emulator.h"
#include "emulator/virtual_device_options.h"
#include "platform/win32/user_sid.h"

namespace varlo {

class PipeDeviceServer {
public:
  PipeDeviceServer(ServedDevice& emulator, VirtualDeviceOptions options);
  ~PipeDeviceServer();
  PipeDeviceServer(const PipeDeviceServer&) = delete;
  PipeDeviceServer& operator=(const PipeDeviceServer&) = delete;

  // Creates the pipe, open to this user alone; false with `error` set when
  // the prefix is no pipe name or the name is taken.
  bool Start(std::string& error);
  const std::string& path() const { return m_pipePath; }

  enum class StopReason { Stopped, Unplugged, UpgradeDone, Failed };
  // Serves until `stopEvent` (nullptr for none) is signalled, the unplug
  // fault fires, or an upgrade completed and exitAfterUpgrade is set.
  StopReason Run(HANDLE stopEvent);

  // Closes every instance of the pipe: the host sees the device go.
  void Unplug();

private:
  // A fresh instance waiting for the next host; false when none can be made.
  bool Listen(bool first);
  void StartRead();
  // Takes the finished read; true when the device unplugged itself on it.
  bool FinishRead();
  void Accept();
  void CloseConnection();
  void SendReadyReplies();

  ServedDevice& m_emulator;
  VirtualDeviceOptions m_options;
  std::string m_pipePath;
  std::string m_indexFolder;  // where this pipe's index entry is; empty for none
  std::wstring m_widePath;
  // Who may open the pipe: this user alone.
  SidBytes m_userSid;
  std::vector<std::uint64_t> m_acl;
  SECURITY_DESCRIPTOR m_descriptor{};
  SECURITY_ATTRIBUTES m_attributes{};
  HANDLE m_listening = INVALID_HANDLE_VALUE;
  HANDLE m_connection = INVALID_HANDLE_VALUE;
  OVERLAPPED m_connect{};
  OVERLAPPED m_read{};
  OVERLAPPED m_write{};
  bool m_readPending = false;
  std::array<std::uint8_t, 4096> m_buffer{};  // large enough to learn a confused host's message size
};

}  // namespace varlo
