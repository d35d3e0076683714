// The emulated device as a virtual USB device: a Unix SOCK_SEQPACKET socket
// in the user's private devices folder that the host's virtual-device
// backend lists and connects to. One host connection at a time; the device
// keeps its state across connections. Runs on the real clock.
#pragma once

#include <cstdint>
#include <string>

#include "emulator/device_emulator.h"
#include "emulator/virtual_device_options.h"
#include "platform/vdev/vdev_backend.h"

namespace varlo {

class VirtualDeviceServer {
public:
  VirtualDeviceServer(ServedDevice& emulator, VirtualDeviceOptions options);
  ~VirtualDeviceServer();
  VirtualDeviceServer(const VirtualDeviceServer&) = delete;
  VirtualDeviceServer& operator=(const VirtualDeviceServer&) = delete;

  // Creates the folder (mode 0700) and the socket; false with `error` set
  // when the folder is not private to this user or the name is taken.
  bool Start(std::string& error);
  const std::string& path() const { return m_socketPath; }

  enum class StopReason { Stopped, Unplugged, UpgradeDone, Failed };
  // Serves until `stopFd` (a signalfd, an eventfd; -1 for none) turns
  // readable, the unplug fault fires, or an upgrade completed and
  // exitAfterUpgrade is set.
  StopReason Run(int stopFd);

  // Closes the connection and removes the socket file: the host sees the
  // device go.
  void Unplug();

private:
  // Takes every message waiting on the connection; true when the device
  // unplugged itself on one of them.
  bool ServeConnection();
  void CloseConnection();
  void SendReadyReplies();

  ServedDevice& m_emulator;
  VirtualDeviceOptions m_options;
  std::string m_socketPath;
  int m_listenFd = -1;
  int m_connectionFd = -1;
};

}  // namespace varlo
