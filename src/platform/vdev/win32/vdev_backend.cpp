#include "platform/vdev/vdev_backend.h"
#include "platform/vdev/win32/system_backend.h"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "platform/claimed_handle.h"
#include "platform/vdev/win32/pipe_index.h"
#include "platform/win32/named_claim.h"
#include "platform/win32/overlapped_handle.h"
#include "platform/win32/user_sid.h"
#include "platform/win32/wide_text.h"

namespace varlo {

namespace {

constexpr std::string_view kPipeRoot = R"(\\.\pipe\)";
// How often the watcher asks whether the pipes it knows are still offered:
// the system sends no notice when a pipe goes.
constexpr Millis kPipeCheckPeriod{250};

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(a) == lower(b);
         });
}

// A pipe is offered while its name exists, whether an instance is free or
// busy with a host; asking does not take an instance.
bool PipeExists(const std::string& path) {
  const std::wstring wide = ToWide(path);
  if (wide.empty()) return false;
  if (::WaitNamedPipeW(wide.c_str(), NMPWAIT_NOWAIT)) return true;
  const DWORD error = ::GetLastError();
  return error == ERROR_SEM_TIMEOUT || error == ERROR_PIPE_BUSY;
}

// The process at the other end runs as this user: nobody else's pipe is
// sent firmware.
bool ServedByThisUser(HANDLE pipe) {
  ULONG serverId = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &serverId)) return false;
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, serverId);
  if (!process) return false;
  const auto serverSid = ProcessUserSid(process);
  ::CloseHandle(process);
  const auto ownSid = ProcessUserSid(::GetCurrentProcess());
  return serverSid && ownSid && *serverSid == *ownSid;
}

// The pipe names of the system; nothing when it cannot list them.
std::optional<std::vector<std::string>> ListPipes() {
  WIN32_FIND_DATAW entry{};
  const std::wstring pattern = ToWide(std::string(kPipeRoot) + "*");
  const HANDLE search = ::FindFirstFileW(pattern.c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
    return std::nullopt;
  }
  std::vector<std::string> names;
  do {
    names.push_back(FromWide(entry.cFileName));
  } while (::FindNextFileW(search, &entry));
  ::FindClose(search);
  return names;
}

std::string SafeUserName() {
  wchar_t buffer[256];
  DWORD size = static_cast<DWORD>(std::size(buffer));
  std::string name = ::GetUserNameW(buffer, &size) ? FromWide(buffer) : "user";
  // Anything but plain letters and digits would make the names ambiguous.
  for (char& c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
  return name.empty() ? "user" : name;
}

}  // namespace

// Notices the pipes that stop being offered; started with the first handler.
class PipeWatcher {
public:
  PipeWatcher() : m_thread([this] { Run(); }) {}
  ~PipeWatcher() {
    {
      std::lock_guard guard(m_mutex);
      m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }
  PipeWatcher(const PipeWatcher&) = delete;
  PipeWatcher& operator=(const PipeWatcher&) = delete;

  void Want(const std::string& path) {
    std::lock_guard guard(m_mutex);
    m_known.insert(path);
  }
  void SetHandler(std::function<void(const std::string& path)> handler) {
    std::lock_guard guard(m_mutex);
    m_handler = std::move(handler);
  }

private:
  void Run() {
    Clock& clock = RealClock();
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
      clock.WaitUntil(lock, m_wake, clock.NowMs() + kPipeCheckPeriod.count());
      if (m_stopping) break;
      const std::set<std::string> known = m_known;
      auto handler = m_handler;
      lock.unlock();
      std::vector<std::string> gone;
      for (const auto& path : known)
        if (!PipeExists(path)) gone.push_back(path);
      lock.lock();
      for (const auto& path : gone) m_known.erase(path);
      if (!handler) continue;
      lock.unlock();
      for (const auto& path : gone) handler(path);
      lock.lock();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stopping = false;
  std::set<std::string> m_known;
  std::function<void(const std::string& path)> m_handler;
  std::thread m_thread;
};

std::string DefaultVirtualDeviceDir() {
  if (const char* dir = std::getenv(kDevicesDirEnv); dir && *dir) return dir;
  return std::string(kPipeRoot) + "varlo-iap-" + SafeUserName();
}

bool IsVirtualDevicePath(const std::string& path) { return ParseVirtualDevicePipe(path).has_value(); }

std::optional<VirtualDevicePipe> ParseVirtualDevicePipe(const std::string& path) {
  if (!StartsWithNoCase(path, kPipeRoot)) return std::nullopt;
  // A name under the devices prefix in use splits where that prefix ends,
  // whatever the user part looks like.
  const std::string known = DefaultVirtualDeviceDir() + "-";
  if (StartsWithNoCase(path, known)) {
    if (auto id = ParseVirtualDeviceStem(std::string_view(path).substr(known.size())))
      return VirtualDevicePipe{path.substr(0, known.size() - 1), std::move(*id)};
  }
  // Otherwise the device's part starts after the first dash that leaves a
  // device name behind it.
  const std::string_view name = std::string_view(path).substr(kPipeRoot.size());
  for (std::size_t dash = name.find('-'); dash != std::string_view::npos; dash = name.find('-', dash + 1)) {
    if (auto id = ParseVirtualDeviceStem(name.substr(dash + 1)))
      return VirtualDevicePipe{path.substr(0, kPipeRoot.size() + dash), std::move(*id)};
  }
  return std::nullopt;
}

bool IsPipePath(const std::string& path) { return StartsWithNoCase(path, kPipeRoot); }

bool IsVirtualDeviceOffered(const std::string& path) { return PipeExists(path); }

VirtualDeviceBackend::VirtualDeviceBackend(std::string devicesDir)
    : m_dir(std::move(devicesDir)), m_pipes(std::make_shared<PipeWatcher>()) {
  m_stems.push_back(VirtualDeviceStem(kDefaultVirtualDevice));
}

VirtualDeviceBackend::~VirtualDeviceBackend() = default;

void VirtualDeviceBackend::LookFor(const VirtualDeviceId& id) {
  const std::string stem = VirtualDeviceStem(id);
  if (std::find(m_stems.begin(), m_stems.end(), stem) == m_stems.end()) m_stems.push_back(stem);
}

std::vector<HidInterfaceInfo> VirtualDeviceBackend::Enumerate() {
  std::vector<HidInterfaceInfo> found;
  const std::string prefix = m_dir + "-";
  if (!StartsWithNoCase(prefix, kPipeRoot)) return found;
  const std::string namePrefix = prefix.substr(kPipeRoot.size());
  std::vector<std::string> stems;
  if (const auto names = ListPipes()) {
    for (const auto& name : *names)
      if (StartsWithNoCase(name, namePrefix)) stems.push_back(name.substr(namePrefix.size()));
  } else {
    // The emulator's index names every pipe it serves, whatever its name or
    // count; the names looked for still cover a server that keeps none.
    std::set<std::string> candidates;
    for (const auto& pipe : ReadPipeIndex(PipeIndexFolder()))
      if (StartsWithNoCase(pipe, prefix)) candidates.insert(pipe.substr(prefix.size()));
    candidates.insert(m_stems.begin(), m_stems.end());
    for (const auto& stem : candidates)
      if (PipeExists(prefix + stem)) stems.push_back(stem);
  }
  for (const auto& stem : stems) {
    const auto id = ParseVirtualDeviceStem(stem);
    if (!id) continue;
    const std::string path = prefix + stem;
    found.push_back(HidInterfaceInfo{path, true, id->vendorId, id->productId, id->versionNumber, "vdev:" + id->name});
    m_pipes->Want(path);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return found;
}

HidOpenResult VirtualDeviceBackend::Open(const std::string& path, HidHandles& handles) {
  if (!IsVirtualDevicePath(path)) return HidOpenResult::Fail(HidOpenStatus::Failed);
  // The claim first: a second host hears "in use" instead of finding the
  // emulator's one instance busy, which would look like no device.
  void* claim = nullptr;
  if (const HidOpenResult claimed = TakeNamedClaim(path, claim); !claimed) return claimed;
  const auto fail = [claim](HidOpenResult result) {
    ::CloseHandle(claim);
    return result;
  };
  const std::wstring wide = ToWide(path);
  const HANDLE pipe = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // A device busy with another host is, for this one, not there.
    return fail(error == ERROR_PIPE_BUSY ? HidOpenResult::Fail(HidOpenStatus::NotFound, Win32Error(error))
                                         : OpenFailure(error));
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(pipe);
    return fail(HidOpenResult::Fail(HidOpenStatus::Failed, Win32Error(error)));
  }
  if (!ServedByThisUser(pipe)) {
    ::CloseHandle(pipe);
    return fail(HidOpenResult::Fail(HidOpenStatus::AccessDenied, Win32Error(ERROR_ACCESS_DENIED)));
  }
  auto handle = OverlappedHandle::Adopt(pipe, OverlappedHandle::Framing::Pipe);
  if (!handle) return fail(HidOpenResult::Fail(HidOpenStatus::Failed, Win32Error(::GetLastError())));
  m_pipes->Want(path);
  handles.read = handle;
  handles.write = handle;
  AttachClaim(handles, [claim] { ::CloseHandle(claim); });
  return HidOpenResult::Ok();
}

HidClaim VirtualDeviceBackend::QueryClaim(const std::string& path) {
  if (!IsVirtualDevicePath(path)) return {};
  return QueryNamedClaim(path);
}

std::string VirtualDeviceLocation(const std::string& path) {
  const auto pipe = ParseVirtualDevicePipe(path);
  return pipe ? "vdev:" + pipe->id.name : std::string();
}

void VirtualDeviceBackend::SetRemovalHandler(std::function<void(const std::string& path)> handler) {
  m_pipes->SetHandler(std::move(handler));
}

}  // namespace varlo
