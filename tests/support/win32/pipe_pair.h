// A stand-in for a HID interface: an overlapped message-mode named pipe
// whose server end the test plays as the device, and whose client end is
// opened as the program opens a device path.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varlo::test {

class PipePair {
public:
  // `inBuffer` is the pipe's buffer towards the server: 0 makes every write
  // wait for a read.
  explicit PipePair(DWORD inBuffer = 4096);
  ~PipePair();
  PipePair(const PipePair&) = delete;
  PipePair& operator=(const PipePair&) = delete;

  // The client end, overlapped and in message mode; the caller owns it.
  HANDLE TakeClient();

  // One message from the device; waits until the pipe took it.
  bool Send(const std::vector<std::uint8_t>& message);
  // One message from the program; waits until one comes.
  std::vector<std::uint8_t> Receive();
  // The device goes away.
  void CloseServer();

private:
  HANDLE m_server = INVALID_HANDLE_VALUE;
  HANDLE m_client = INVALID_HANDLE_VALUE;
};

}  // namespace varlo::test
