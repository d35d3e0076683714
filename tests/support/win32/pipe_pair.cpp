/*
 * Makes both ends of a named pipe in one process. The server end must exist before the client
 * opens it by name. `Send` and `Receive` each start one overlapped request on the server end and
 * block in `Complete` until it ends. INVALID_HANDLE_VALUE marks an end that is closed or handed
 * over, so that the destructor doesn't close it again.
 */
#include "support/win32/pipe_pair.h"

#include <atomic>

namespace varlo::test {

namespace {
// Tells several pairs in one process apart; the process id in the name does so for test programs
// running side by side.
std::atomic<int> g_pipeCount{0};

// A request that is still pending is no failure: the TRUE makes the call wait for its end. The
// last error must be read before any other call can change it. The event is closed here on success
// and failure alike, so callers don't close it.
bool Complete(HANDLE handle, OVERLAPPED& record, BOOL started, DWORD& transferred) {
  const bool ok = (started || ::GetLastError() == ERROR_IO_PENDING) &&
                  ::GetOverlappedResult(handle, &record, &transferred, TRUE) != FALSE;
  ::CloseHandle(record.hEvent);
  return ok;
}
}  // namespace

PipePair::PipePair(DWORD inBuffer) {
  const std::wstring name = L"\\\\.\\pipe\\varlo-iap-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(g_pipeCount++);
  m_server = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, inBuffer, 0, nullptr);
  m_client = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
  // A client end opens in byte mode whatever the server chose; without this switch a read could
  // run across message borders.
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (m_client != INVALID_HANDLE_VALUE) ::SetNamedPipeHandleState(m_client, &mode, nullptr, nullptr);
}

PipePair::~PipePair() {
  CloseServer();
  if (m_client != INVALID_HANDLE_VALUE) ::CloseHandle(m_client);
}

HANDLE PipePair::TakeClient() {
  const HANDLE client = m_client;
  m_client = INVALID_HANDLE_VALUE;
  return client;
}

bool PipePair::Send(const std::vector<std::uint8_t>& message) {
  // An event per request: the test may send and receive on two threads.
  OVERLAPPED record{};
  record.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD written = 0;
  const BOOL started = ::WriteFile(m_server, message.data(), static_cast<DWORD>(message.size()), nullptr, &record);
  return Complete(m_server, record, started, written) && written == message.size();
}

std::vector<std::uint8_t> PipePair::Receive() {
  // 4096 bytes is the longest message taken: a longer one fails the read and gives an empty
  // result, as a closed pipe does.
  std::vector<std::uint8_t> message(4096);
  // An event per request: the test may send and receive on two threads.
  OVERLAPPED record{};
  record.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD read = 0;
  const BOOL started = ::ReadFile(m_server, message.data(), static_cast<DWORD>(message.size()), nullptr, &record);
  if (!Complete(m_server, record, started, read)) return {};
  message.resize(read);
  return message;
}

void PipePair::CloseServer() {
  if (m_server == INVALID_HANDLE_VALUE) return;
  ::CloseHandle(m_server);
  m_server = INVALID_HANDLE_VALUE;
}

}  // namespace varlo::test
