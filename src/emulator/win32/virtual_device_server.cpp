#include "emulator/win32/virtual_device_server.h"

#include <algorithm>
#include <optional>

#include "emulator/serve_deadlines.h"
#include "platform/system_error_text.h"
#include "platform/vdev/win32/pipe_index.h"
#include "platform/win32/overlapped_handle.h"
#include "platform/win32/wide_text.h"

namespace varlo {

namespace {

constexpr std::string_view kPipeRoot = R"(\\.\pipe\)";
// The host in use and one instance waiting: a host that closes and opens
// again at once (the probe, then the main channel) finds one free.
constexpr DWORD kInstances = 2;
constexpr DWORD kBufferReports = 64;
// A reply the host does not take within this time is lost, as a full
// report queue loses input.
constexpr DWORD kReplyWriteWaitMs = 100;

bool IsPipeName(std::string_view path) {
  return path.size() > kPipeRoot.size() &&
         std::equal(kPipeRoot.begin(), kPipeRoot.end(), path.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                std::tolower(static_cast<unsigned char>(b)); });
}

std::string ErrorText(DWORD error) { return SystemErrorText(Win32Error(error)); }

void CloseInstance(HANDLE& pipe) {
  if (pipe == INVALID_HANDLE_VALUE) return;
  ::CancelIo(pipe);
  ::CloseHandle(pipe);
  pipe = INVALID_HANDLE_VALUE;
}

}  // namespace

PipeDeviceServer::PipeDeviceServer(ServedDevice& emulator, VirtualDeviceOptions options)
    : m_emulator(emulator), m_options(std::move(options)) {
  for (OVERLAPPED* record : {&m_connect, &m_read, &m_write})
    record->hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

PipeDeviceServer::~PipeDeviceServer() {
  Unplug();
  for (OVERLAPPED* record : {&m_connect, &m_read, &m_write})
    if (record->hEvent) ::CloseHandle(record->hEvent);
}

bool PipeDeviceServer::Start(std::string& error) {
  if (!m_connect.hEvent || !m_read.hEvent || !m_write.hEvent) {
    error = "cannot create events: " + ErrorText(::GetLastError());
    return false;
  }
  if (!IsPipeName(m_options.devicesDir)) {
    error = "the devices prefix " + m_options.devicesDir + " is not a pipe name (" + std::string(kPipeRoot) + "...)";
    return false;
  }
  // Pipes let everyone read by default; this one is this user's alone, as
  // the devices folder of the POSIX build is.
  const auto sid = ProcessUserSid(::GetCurrentProcess());
  if (!sid) {
    error = "cannot learn who runs this process: " + ErrorText(::GetLastError());
    return false;
  }
  m_userSid = *sid;
  const PSID user = m_userSid.data();
  const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(user);
  m_acl.assign((aclSize + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
  auto* acl = reinterpret_cast<ACL*>(m_acl.data());
  if (!::InitializeAcl(acl, aclSize, ACL_REVISION) || !::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, user) ||
      !::InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorOwner(&m_descriptor, user, FALSE) ||
      !::SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE)) {
    error = "cannot limit the pipe to this user: " + ErrorText(::GetLastError());
    return false;
  }
  m_attributes.nLength = sizeof m_attributes;
  m_attributes.lpSecurityDescriptor = &m_descriptor;
  m_attributes.bInheritHandle = FALSE;

  const std::string path = m_options.devicesDir + "-" + VirtualDeviceStem(m_options.id);
  m_widePath = ToWide(path);
  if (m_widePath.empty()) {
    error = "not a valid pipe name: " + path;
    return false;
  }
  // Wine creates a further instance where the first-instance flag should
  // refuse, so a name in use is also asked for first.
  if (::WaitNamedPipeW(m_widePath.c_str(), NMPWAIT_NOWAIT) || ::GetLastError() == ERROR_SEM_TIMEOUT ||
      ::GetLastError() == ERROR_PIPE_BUSY) {
    error = "a device named " + path + " already exists";
    return false;
  }
  m_pipePath = path;
  if (!Listen(true)) {
    const DWORD why = ::GetLastError();
    error = why == ERROR_ACCESS_DENIED || why == ERROR_PIPE_BUSY
                ? "a device named " + path + " already exists"
                : "cannot offer " + path + ": " + ErrorText(why);
    m_pipePath.clear();
    return false;
  }
  // Only once the pipe exists: a host that reads the entry finds it there.
  // Without the entry a host under wine finds this device only by name.
  m_indexFolder = PipeIndexFolder();
  if (!AddPipeIndexEntry(m_indexFolder, m_pipePath)) m_indexFolder.clear();
  return true;
}

bool PipeDeviceServer::Listen(bool first) {
  // The first instance claims the name: a pipe someone else made under it
  // is refused rather than joined.
  const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  m_listening = ::CreateNamedPipeW(m_widePath.c_str(), openMode,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   kInstances, kBufferReports * kInputDataSize, kBufferReports * kOutputReportSize, 0,
                                   &m_attributes);
  if (m_listening == INVALID_HANDLE_VALUE) return false;
  ::ResetEvent(m_connect.hEvent);
  if (!::ConnectNamedPipe(m_listening, &m_connect)) {
    const DWORD error = ::GetLastError();
    // Connected between creating and waiting: the event says nothing then.
    if (error == ERROR_PIPE_CONNECTED) ::SetEvent(m_connect.hEvent);
    else if (error != ERROR_IO_PENDING) CloseInstance(m_listening);
  }
  return m_listening != INVALID_HANDLE_VALUE;
}

void PipeDeviceServer::CloseConnection() {
  if (m_connection == INVALID_HANDLE_VALUE) return;
  CloseInstance(m_connection);
  m_readPending = false;
  // A reply nobody reads is lost with the connection, as a closed HID handle
  // loses its input buffer.
  m_emulator.DropPendingReplies();
  if (m_options.onConnectionEnded) m_options.onConnectionEnded();
}

void PipeDeviceServer::Unplug() {
  if (!m_indexFolder.empty()) RemovePipeIndexEntry(m_indexFolder, m_pipePath);
  m_indexFolder.clear();
  CloseConnection();
  CloseInstance(m_listening);
  m_pipePath.clear();
}

void PipeDeviceServer::StartRead() {
  if (m_connection == INVALID_HANDLE_VALUE || m_readPending) return;
  // ReadFile clears the event itself; one call less per host report.
  if (!::ReadFile(m_connection, m_buffer.data(), static_cast<DWORD>(m_buffer.size()), nullptr, &m_read)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) {
      CloseConnection();
      return;
    }
  }
  // Done at once or later, the event tells: one path for both.
  m_readPending = true;
}

bool PipeDeviceServer::FinishRead() {
  m_readPending = false;
  DWORD size = 0;
  if (!::GetOverlappedResult(m_connection, &m_read, &size, FALSE)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_MORE_DATA) {
      CloseConnection();
      return false;
    }
    // An oversized message: the emulator sees its first part and counts
    // the wrong size; the rest of it is skipped.
    size = static_cast<DWORD>(m_buffer.size());
    std::array<std::uint8_t, 4096> rest{};
    DWORD skipped = 0;
    OVERLAPPED skip{};
    skip.hEvent = m_read.hEvent;
    for (;;) {
      ::ResetEvent(m_read.hEvent);
      const bool done = ::ReadFile(m_connection, rest.data(), static_cast<DWORD>(rest.size()), nullptr, &skip) ||
                        ::GetLastError() == ERROR_IO_PENDING;
      if (!done && ::GetLastError() != ERROR_MORE_DATA) break;
      if (::GetOverlappedResult(m_connection, &skip, &skipped, TRUE) || ::GetLastError() != ERROR_MORE_DATA) break;
    }
  }
  if (m_emulator.HandleHostReport(std::span(m_buffer.data(), size)).unplug) {
    Unplug();
    return true;
  }
  return false;
}

void PipeDeviceServer::Accept() {
  DWORD unused = 0;
  const bool connected = ::GetOverlappedResult(m_listening, &m_connect, &unused, FALSE) ||
                         ::GetLastError() == ERROR_PIPE_CONNECTED;
  HANDLE arrived = m_listening;
  m_listening = INVALID_HANDLE_VALUE;
  if (!connected || m_connection != INVALID_HANDLE_VALUE) {
    // One host at a time: the second one sees the device gone.
    ::DisconnectNamedPipe(arrived);
    CloseInstance(arrived);
  } else {
    m_connection = arrived;
    StartRead();
  }
  Listen(false);
}

void PipeDeviceServer::SendReadyReplies() {
  InputData reply{};
  while (m_emulator.TakeReadyReply(reply)) {
    if (m_connection == INVALID_HANDLE_VALUE) continue;
    DWORD written = 0;
    bool ok = ::WriteFile(m_connection, reply.data(), static_cast<DWORD>(reply.size()), nullptr, &m_write) != FALSE;
    DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
    if (!ok && error == ERROR_IO_PENDING) {
      if (::WaitForSingleObject(m_write.hEvent, kReplyWriteWaitMs) != WAIT_OBJECT_0) ::CancelIoEx(m_connection, &m_write);
      ok = ::GetOverlappedResult(m_connection, &m_write, &written, TRUE) != FALSE;
      error = ok ? ERROR_SUCCESS : ::GetLastError();
    }
    if (!ok && error != ERROR_OPERATION_ABORTED) CloseConnection();
  }
}

PipeDeviceServer::StopReason PipeDeviceServer::Run(HANDLE stopEvent) {
  if (m_listening == INVALID_HANDLE_VALUE && m_connection == INVALID_HANDLE_VALUE) return StopReason::Failed;
  Clock& clock = m_emulator.clock();
  ServeDeadlines deadlines(m_emulator, m_options);
  for (;;) {
    SendReadyReplies();
    const std::int64_t now = clock.NowMs();
    if (deadlines.ExitDue(now)) return StopReason::UpgradeDone;
    const std::int64_t waitMs = deadlines.WaitMs(now);

    enum Source { kStop, kConnect, kRead };
    HANDLE events[3];
    Source sources[3];
    DWORD count = 0;
    if (stopEvent) events[count] = stopEvent, sources[count++] = kStop;
    if (m_listening != INVALID_HANDLE_VALUE) events[count] = m_connect.hEvent, sources[count++] = kConnect;
    if (m_readPending) events[count] = m_read.hEvent, sources[count++] = kRead;
    if (count == 0) return StopReason::Failed;
    const DWORD waited =
        ::WaitForMultipleObjects(count, events, FALSE, waitMs < 0 ? INFINITE : static_cast<DWORD>(waitMs));
    if (waited == WAIT_TIMEOUT) continue;
    if (waited >= WAIT_OBJECT_0 + count) return StopReason::Failed;
    switch (sources[waited - WAIT_OBJECT_0]) {
      case kStop:
        return StopReason::Stopped;
      case kRead:
        // Reports the host wrote back to back (64 chunks at a time) are
        // taken one after another, with no wait through the system between
        // them; the replies they make due still go out between two.
        do {
          if (FinishRead()) return StopReason::Unplugged;
          StartRead();
          SendReadyReplies();
        } while (m_readPending && HasOverlappedIoCompleted(&m_read));
        break;
      case kConnect:
        // A host that closed and reconnects at once must find its old
        // connection already gone.
        if (m_readPending && ::WaitForSingleObject(m_read.hEvent, 0) == WAIT_OBJECT_0) {
          if (FinishRead()) return StopReason::Unplugged;
          StartRead();
        }
        Accept();
        break;
    }
  }
}

}  // namespace varlo
