#include "cli/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "cli/json_line.h"
#include "config/config_loader.h"
#include "config/languages.h"
#include "config/log_texts.h"
#include "config/ui_language.h"
#include "emulator/device_emulator.h"
#include "emulator/emulated_hid_backend.h"
#include "link/discovery.h"
#include "platform/composite_backend.h"
#include "platform/hidraw/hidraw_backend.h"
#include "platform/trace.h"
#include "platform/utf.h"
#include "platform/vdev/vdev_backend.h"

namespace varlo::cli {

namespace fs = std::filesystem;

namespace {

bool IsTerminal(std::ostream& stream, int fd) {
  return (&stream == &std::cout || &stream == &std::cerr) && ::isatty(fd) == 1;
}

bool ColourWanted(std::ostream& out) {
  const char* term = std::getenv("TERM");
  return IsTerminal(out, STDOUT_FILENO) && std::getenv("NO_COLOR") == nullptr && term && std::string(term) != "dumb";
}

// One explicitly named device path, listed with the numbers its backend
// knows for it, so that it is matched and probed like a discovered one.
class ExplicitPathBackend final : public HidBackend {
public:
  explicit ExplicitPathBackend(std::string path) : m_path(std::move(path)) {
    struct stat info {};
    m_isSocket = ::stat(m_path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
    if (m_isSocket)
      m_backend = std::make_unique<VirtualDeviceBackend>(fs::path(m_path).parent_path().string());
    else
      m_backend = std::make_unique<HidrawBackend>();
  }

  std::vector<HidInterfaceInfo> Enumerate() override {
    HidInterfaceInfo info;
    info.path = m_path;
    if (m_isSocket) {
      if (auto id = ParseVirtualDeviceName(fs::path(m_path).filename().string())) {
        info.attributesKnown = true;
        info.vendorId = id->vendorId;
        info.productId = id->productId;
        info.versionNumber = id->versionNumber;
      }
      return {info};
    }
    std::error_code ec;
    const fs::path wanted = fs::canonical(m_path, ec);
    for (const auto& listed : m_backend->Enumerate()) {
      std::error_code ec2;
      if (!ec && fs::canonical(listed.path, ec2) == wanted) {
        info = listed;
        info.path = m_path;
      }
    }
    return {info};
  }

  HidOpenResult Open(const std::string& path, HidHandles& handles) override {
    if (path != m_path) return HidOpenResult::Fail(HidOpenStatus::NotFound);
    return m_backend->Open(path, handles);
  }

  void SetRemovalHandler(std::function<void(const std::string&)> handler) override {
    // Notices name the node; the link knows it by the path the user gave.
    const std::string given = m_path;
    std::error_code ec;
    const std::string canonical = fs::weakly_canonical(m_path, ec).string();
    m_backend->SetRemovalHandler([handler, given, canonical](const std::string& gone) {
      if (gone == given || gone == canonical) handler(given);
    });
  }

private:
  std::string m_path;
  bool m_isSocket = false;
  std::unique_ptr<HidBackend> m_backend;
};

}  // namespace

void OutcomePort::PostLog(unsigned code) {
  {
    std::lock_guard guard(m_mutex);
    m_codes.push_back(code);
  }
  m_inner.PostLog(code);
}

void OutcomePort::AppendLog(std::string_view text, LogColor color) {
  {
    std::lock_guard guard(m_mutex);
    m_lines.emplace_back(text);
  }
  m_inner.AppendLog(text, color);
}

void OutcomePort::ReplaceLogWithBlank() {
  {
    std::lock_guard guard(m_mutex);
    m_lines.clear();
  }
  m_inner.ReplaceLogWithBlank();
}

std::vector<unsigned> OutcomePort::Codes() const {
  std::lock_guard guard(m_mutex);
  return m_codes;
}

std::vector<std::string> OutcomePort::Lines() const {
  std::lock_guard guard(m_mutex);
  return m_lines;
}

bool OutcomePort::HasCode(unsigned code) const {
  for (unsigned c : Codes())
    if (c == code) return true;
  return false;
}

Session::Session(GlobalOptions options, std::ostream& out, std::ostream& err)
    : m_options(std::move(options)), m_out(out), m_err(err) {
  TerminalOptions terminal;
  terminal.json = m_options.json;
  terminal.color = !m_options.json && ColourWanted(out);
  terminal.liveProgress = !m_options.json && IsTerminal(err, STDERR_FILENO);
  m_terminal = std::make_unique<TerminalPort>(
      out, err, terminal,
      [this](unsigned code) {
        std::lock_guard guard(m_contextMutex);
        const LogText text = LogTextFor(m_texts, m_block, code, {m_firmwarePath, m_deviceId});
        return LogLine{text.text, text.color};
      },
      RealClock());
  m_outcome = std::make_unique<OutcomePort>(*m_terminal);
  if (m_options.trace) {
    SetTraceSink([&err = m_err](std::string_view line) {
      static std::mutex traceMutex;  // workers trace too
      std::lock_guard guard(traceMutex);
      err << "trace: " << line << '\n';
    });
  }
}

Session::~Session() {
  if (m_options.trace) SetTraceSink({});
  m_context.reset();
  m_backend.reset();
  m_emulator.reset();
}

bool Session::LoadTexts() {
  std::error_code ec;
  std::string path = kConfigPath;
  if (!fs::exists(path, ec) && fs::exists(InstalledConfigPath(), ec)) path = InstalledConfigPath();
  WindowTexts loaded = LoadWindowTexts(path);
  m_texts = std::move(loaded.texts);
  m_configProblem = loaded.failureReason;
  if (!m_configProblem.empty()) m_outcome->AppendLog(ConfigFailureLine(m_configProblem), LogColor::Red);

  if (m_options.language) {
    const auto wanted = Utf8ToUtf16(*m_options.language);
    bool found = false;
    for (std::size_t i = 0; wanted && i < m_texts.blockIds.size(); ++i) {
      if (m_texts.blockIds[i] == *wanted) {
        m_block = i;  // the last block with that ID, as the window's choice does
        found = true;
      }
    }
    if (!found) {
      std::string known;
      for (const auto& id : m_texts.blockIds) known += (known.empty() ? "" : ", ") + Utf16ToUtf8(id);
      Error("no language block with ID \"" + *m_options.language + "\" (known: " + known + ")");
      return false;
    }
  } else {
    m_block = ResolveBlock(m_texts, ChooseStartLanguage(UserUiLanguage(), m_texts));
  }
  for (int t = 0; t < 4; ++t) m_targetNames[static_cast<std::size_t>(t)] = TargetName(m_texts, t);
  return true;
}

void Session::SetFirmwarePath(std::string path) {
  std::lock_guard guard(m_contextMutex);
  m_firmwarePath = std::move(path);
}

void Session::MakeBackend() {
  if (m_backend) return;
  const std::string& spec = m_options.device;
  if (spec == "emulator") {
    m_emulator = std::make_unique<DeviceEmulator>(RealClock());
    m_backend = std::make_unique<EmulatedHidBackend>(*m_emulator);
  } else if (spec == "auto") {
    std::vector<CompositeBackend::Part> parts;
    auto vdev = std::make_unique<VirtualDeviceBackend>();
    const std::string dir = vdev->devicesDir();
    parts.push_back({std::move(vdev), [dir](const std::string& path) { return path.rfind(dir + "/", 0) == 0; }});
    parts.push_back({std::make_unique<HidrawBackend>(), {}});
    m_backend = std::make_unique<CompositeBackend>(std::move(parts));
  } else {
    m_backend = std::make_unique<ExplicitPathBackend>(spec);
  }
  m_context = std::make_unique<DeviceContext>(*m_backend, RealClock());
  m_backend->SetRemovalHandler([this](const std::string& path) {
    std::lock_guard guard(m_removalMutex);
    m_removals.push_back(path);
  });
}

std::vector<HidInterfaceInfo> Session::Enumerate() {
  MakeBackend();
  return m_backend->Enumerate();
}

int Session::Link() {
  const std::string& spec = m_options.device;
  if (spec != "auto" && spec != "emulator") {
    struct stat info {};
    if (::stat(spec.c_str(), &info) != 0) {
      Error("no such device: " + spec);
      return kExitNoDevice;
    }
    if (!S_ISSOCK(info.st_mode) && !S_ISCHR(info.st_mode)) {
      Error("not a device: " + spec + " (neither a hidraw node nor a virtual-device socket)");
      return kExitNoDevice;
    }
  }
  MakeBackend();
  Clock& clock = RealClock();
  const std::int64_t deadline = clock.NowMs() + static_cast<std::int64_t>(m_options.waitSeconds * 1000.0);
  for (;;) {
    PumpRemovals();
    OnLinkTimer(*m_context, *m_outcome, kLinkTimerId);
    if (m_context->linkUp.load()) break;
    if (clock.NowMs() + kLinkTimerPeriod.count() > deadline) {
      Error(spec == "auto" ? "no device found" : "no device answered at " + spec);
      return kExitNoDevice;
    }
    clock.Sleep(kLinkTimerPeriod);
  }
  m_removed = false;
  std::lock_guard guard(m_contextMutex);
  m_deviceId = m_context->deviceIdText;
  return kExitOk;
}

void Session::PumpRemovals() {
  std::deque<std::string> removals;
  {
    std::lock_guard guard(m_removalMutex);
    removals.swap(m_removals);
  }
  for (const std::string& path : removals) {
    const bool wasUp = m_context->linkUp.load();
    OnDeviceChange(*m_context, *m_outcome, DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_DEVICEINTERFACE, path);
    if (wasUp && !m_context->linkUp.load()) m_removed = true;
  }
}

void Session::Error(const std::string& message) {
  m_terminal->FinishProgress();
  if (m_options.json)
    m_out << JsonLine().Add("event", "error").Add("message", message).Str() << '\n' << std::flush;
  else
    m_err << "varlo-iap: " << TerminalSafe(message) << '\n' << std::flush;
}

int Session::Finish(const std::string& command, int exit, const std::optional<std::string>& target,
                    const std::vector<std::pair<std::string, std::string>>& extra) {
  m_terminal->FinishProgress();
  if (m_options.json) {
    JsonLine line;
    line.Add("event", "result").Add("ok", exit == kExitOk).Add("command", command);
    if (target) line.Add("target", *target);
    for (const auto& [key, value] : extra) line.Add(key, value);
    line.Add("exit", static_cast<long long>(exit));
    m_out << line.Str() << '\n' << std::flush;
  }
  return exit;
}

std::optional<int> ParseTarget(const std::string& text) {
  static constexpr const char* kNames[] = {"panel", "master", "roll", "yaw"};
  for (int i = 0; i < 4; ++i)
    if (text == kNames[i] || text == std::to_string(i)) return i;
  return std::nullopt;
}

const char* TargetKeyword(int target) {
  static constexpr const char* kNames[] = {"panel", "master", "roll", "yaw"};
  return target >= 0 && target < 4 ? kNames[target] : "?";
}

}  // namespace varlo::cli
