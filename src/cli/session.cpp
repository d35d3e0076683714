/*
 * Takes one run of the command-line tool from its options to a linked device, and reports errors
 * and results as JSON on the output stream or as text on the error stream. LoadTexts comes first,
 * since log lines are worded from what it loads. The device source is made on first use and may be
 * wrapped in a recorder before the link object gets a reference to it; Link then settles which
 * device is wanted and waits for it. Removal notices are queued under a mutex and touch the link
 * only when PumpRemovals runs.
 */
#include "cli/session.h"

#include <iostream>

#include "app/config_lookup.h"
#include "app/language_choice.h"
#include "app/window_recording.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/err_writer.h"
#include "cli/json_line.h"
#include "config/config_loader.h"
#include "config/log_texts.h"
#include "config/ui_language.h"
#include "link/device_list.h"
#include "link/discovery.h"
#include "platform/log_line.h"
#include "platform/trace.h"
#include "protocol/recording/recording_backend.h"
#include "protocol/units.h"

namespace varlo::cli {

namespace {

bool IsExplicitPath(const std::string& spec) {
  return spec != kDeviceAuto && spec != kDeviceEmulator && !IsNamedDeviceSpec(spec);
}

std::string NotADeviceLine(const std::string& path) {
  return "not a device: " + path + " (neither a " + kDevicePathNames.hidInterface + " nor a " +
         kDevicePathNames.virtualDevice + ")";
}

}  // namespace

Session::Session(GlobalOptions options, std::ostream& out, std::ostream& err, std::shared_ptr<DeviceSource> source)
    : m_options(std::move(options)), m_out(out), m_err(err), m_source(std::move(source)) {
  TerminalOptions terminal;
  terminal.json = m_options.json;
  terminal.color = !m_options.json && ColourWanted(out);
  terminal.liveProgress = !m_options.json && IsTerminal(err);
  // The callback reads m_texts and m_block when a line is printed, not now, so the terminal can
  // exist before LoadTexts has filled them.
  m_terminal = std::make_unique<TerminalPort>(
      out, err, terminal,
      [this](const LogEntry& entry) {
        // The connect line is the first event about the device: from it on,
        // every JSON line names the device (posted by the link loop, on this
        // thread).
        if (entry.code == LOG_DEVICE_CONNECTED && m_context)
          m_terminal->SetDevice(m_context->Location(), m_context->IdText());
        // The line carries the loaded file or the identity itself.
        const LogText text = LogTextFor(m_texts, m_block, entry.code, {entry.value, entry.value});
        return LogLine{text.text, text.color};
      },
      RealClock());
  // The sink holds an ErrWriter of its own, not a pointer to the session. The destructor removes
  // it under the same option, so a session with trace off leaves the sink alone.
  if (m_options.trace) {
    // Workers trace too.
    SetTraceSink([err = ErrWriter(m_err)](std::string_view line) { err.Trace(line); });
  }
}

// The removal handler captures this session, so it goes before the queue it fills. The link object
// refers to the backend and is dropped before the source that owns it. A set m_context implies a
// set m_source, because MakeBackend makes the source first.
Session::~Session() {
  if (m_options.trace) SetTraceSink({});
  // The source may outlive this session (ForDevice shares it).
  if (m_context) m_source->backend->SetRemovalHandler({});
  m_context.reset();
  m_source.reset();
}

bool Session::LoadTexts() {
  StartupTexts startup = LoadStartupTexts();
  m_texts = std::move(startup.loaded.texts);
  if (!startup.loaded.failureReason.empty())
    m_terminal->Line(ConfigFailureLine(startup.loaded.failureReason), LogColor::Red);

  const LanguageChoice choice = ChooseLanguageBlock(m_texts, m_options.language, UserUiLanguage());
  if (!choice.found) {
    Error("no language block with ID \"" + *m_options.language + "\" (known: " + KnownLanguageIds(m_texts) + ")");
    return false;
  }
  m_block = choice.block;
  m_targetNames = TargetNamesOf(m_texts);
  return true;
}

// A set m_context means everything is in place, so repeated calls do nothing. The order is fixed
// as source, recorder, link object: LinkedDevice is given a reference to the backend, and
// RecordWhenAsked replaces that backend with one wrapped around it.
void Session::MakeBackend() {
  if (m_context) return;
  // "all" is every device of the system's own source.
  if (!m_source) m_source = MakeDeviceSource(m_options.device == kDeviceAll ? kDeviceAuto : m_options.device);
  RecordWhenAsked();
  m_context = std::make_unique<LinkedDevice>(*m_source->backend, RealClock());
  m_source->backend->SetRemovalHandler([this](const std::string& path) {
    std::lock_guard guard(m_removalMutex);
    m_removals.push_back(path);
  });
}

std::function<void(const std::string&)> Session::RecordingWarning() {
  // Told from whichever thread wrote last; it is one line, once per file.
  return [err = ErrWriter(m_err)](const std::string& message) { err.Message(TerminalSafe(message)); };
}

void Session::RecordWhenAsked() {
  // With every device, each device's session records its own conversation.
  if (m_options.record.empty() || m_options.device == kDeviceAll) return;
  const recording::RunHeader header{recording::ProgramVersionText("varlo-iap"), m_options.commandLine};
  m_source->backend = recording::MakeRecordingBackend(std::move(m_source->backend), m_options.record, header,
                                                      RealClock(), RecordingWarning());
}

std::vector<HidInterfaceInfo> Session::Enumerate() {
  MakeBackend();
  return m_source->backend->Enumerate();
}

std::vector<DeviceEntry> Session::ListDevices(bool probe) {
  MakeBackend();
  return ListMatchingDevices(*m_source->backend, RealClock(), probe);
}

// Texts, block and target names are copied, so the new session needs no LoadTexts. Keep this
// session alive while the new one is in use: a recorder is built on this session's backend by
// reference.
std::unique_ptr<Session> Session::ForDevice(const DeviceEntry& entry) {
  MakeBackend();
  GlobalOptions options = m_options;
  options.device = NamingSpec(entry);
  options.waitSeconds = 0;  // it was listed just now: one look links it
  options.trace = false;    // this session's sink goes on serving it
  std::shared_ptr<DeviceSource> source = m_source;
  if (!options.record.empty()) {
    // A recording replays one device's conversation: a file per device.
    const recording::RunHeader header{recording::ProgramVersionText("varlo-iap"), m_options.commandLine};
    source = std::make_shared<DeviceSource>();
    source->spec = m_source->spec;
    // The counter is raised before use: the first device gets number 1, the next 2, and a device
    // handed in again gets a new number.
    source->backend = RecordOneDevice(*m_source->backend, BorrowedRemovals::PassedOn,
                                      RecordingFileForDevice(options.record, ++m_devicesRecorded), header,
                                      RealClock(), RecordingWarning());
    // Cleared because the source already records; the new session's own MakeBackend would
    // otherwise wrap it in a second recorder.
    options.record.clear();
  }
  auto device = std::make_unique<Session>(std::move(options), m_out, m_err, std::move(source));
  device->m_texts = m_texts;
  device->m_block = m_block;
  device->m_targetNames = m_targetNames;
  // With a pinned path Link skips the search for a single free device, so a second device with the
  // same identity does not make the choice ambiguous.
  device->m_pinnedPath = entry.info.path;
  device->m_terminal->SetDevice(NamingSpec(entry), "");
  return device;
}

bool Session::Link() {
  const std::string& spec = m_options.device;
  // Runs only before a source exists, so a session that was given one skips it. A wrong path is
  // refused here without any waiting.
  if (!m_source && IsExplicitPath(spec)) {
    switch (ClassifyDevicePath(spec)) {
      case DevicePathKind::Missing:
        // With --wait the user may plug the device in after typing the
        // command: the link loop looks for the path like for any device.
        if (m_options.waitSeconds > 0) break;
        Error("no such device: " + spec);
        return false;
      case DevicePathKind::NotADevice:
        Error(NotADeviceLine(spec));
        return false;
      default:
        break;
    }
  }
  MakeBackend();
  const DeviceSpec wanted = ParseDeviceSpec(spec);
  DeviceChoice choice;
  if (wanted.kind == DeviceSpec::Kind::Location || wanted.kind == DeviceSpec::Kind::Identity) choice = wanted.Choice();
  if (!m_pinnedPath.empty()) choice.path = m_pinnedPath;
  m_context->Choose(std::move(choice));
  // One deadline covers both the search and the link wait: with 1.5 seconds it lies 1500 ms ahead,
  // and if the search uses 600 of them, WaitForLink gets 900. A search that overran leaves 0, not
  // a negative time.
  const std::int64_t deadline = RealClock().NowMs() + static_cast<std::int64_t>(m_options.waitSeconds * 1000.0);
  const bool mayBeSeveral = wanted.kind == DeviceSpec::Kind::Auto || wanted.kind == DeviceSpec::Kind::Identity;
  if (mayBeSeveral && m_pinnedPath.empty() && !m_source->emulator && !ChooseTheOneFreeDevice(wanted, deadline)) return false;
  WaitForLink(*m_context, *m_terminal, m_linkWatcher, RealClock(), std::max<std::int64_t>(deadline - RealClock().NowMs(), 0),
              [this] { PumpRemovals(); });
  if (!m_context->LinkUp()) {
    ReportNoLink();
    return false;
  }
  m_removed = false;
  return true;
}

// Lists the devices again every kLinkTimerPeriod until at least one free one matches. False means
// that several did. True means either that the path is now narrowed to one, or that time ran out
// and the caller's link wait is left to explain. Without a wait the deadline is already reached,
// so there is one look and no sleep.
bool Session::ChooseTheOneFreeDevice(const DeviceSpec& wanted, std::int64_t deadline) {
  Clock& clock = RealClock();
  // Only a probe tells a device's identity.
  const bool probe = wanted.kind == DeviceSpec::Kind::Identity;
  for (;;) {
    std::vector<DeviceEntry> free;
    for (DeviceEntry& entry : ListMatchingDevices(*m_source->backend, clock, probe))
      if (!entry.claim.claimed && SpecMatches(wanted, entry)) free.push_back(std::move(entry));
    if (free.size() > 1) {
      m_ambiguous = true;
      std::vector<std::string> names;
      std::vector<std::string> lines;
      std::string message = probe ? "more than one device answers to " + m_options.device + "; name one with --device:"
                                  : "more than one device found; name one with --device:";
      for (const DeviceEntry& entry : free) {
        names.push_back(NamingSpec(entry));
        std::string line = "  --device " + NamingSpec(entry);
        if (NamingSpec(entry) != entry.info.path) line += "  (" + entry.info.path + ")";
        lines.push_back(std::move(line));
      }
      m_terminal->FinishProgress();
      if (m_options.json) {
        m_out << JsonLine().Add("event", "error").Add("message", message).Add("candidates", names).Str() << '\n'
              << std::flush;
      } else {
        std::string text = "varlo-iap: " + TerminalSafe(message) + '\n';
        for (const std::string& line : lines) text += TerminalSafe(line) + '\n';
        ErrWriter(m_err).Write(text);
      }
      return false;
    }
    if (free.size() == 1) {
      // The one the answer was about, even if another appears meanwhile.
      DeviceChoice choice = m_context->Choice();
      choice.path = free.front().info.path;
      m_context->Choose(std::move(choice));
      return true;
    }
    // None free: the link loop says why (none there, or each in use).
    if (clock.NowMs() + kLinkTimerPeriod.count() > deadline) return true;
    clock.Sleep(kLinkTimerPeriod);
  }
}

// The problem kept by the link watcher takes precedence. Only without one does the wording follow
// from how the device was named, with a path classified afresh.
void Session::ReportNoLink() {
  const std::optional<LinkTick>& problem = m_linkWatcher.Problem();
  if (!problem) {
    const std::string& spec = m_options.device;
    if (!IsExplicitPath(spec)) {
      if (spec == kDeviceAuto) Error("no device found");
      else if (IsNamedDeviceSpec(spec)) Error("no free device found for --device " + spec);
      else Error("no device answered at " + spec);
      return;
    }
    // The path may have been waited for: say what it is now.
    switch (ClassifyDevicePath(spec)) {
      case DevicePathKind::Missing: Error("no such device: " + spec); break;
      case DevicePathKind::NotADevice: Error(NotADeviceLine(spec)); break;
      default: Error("no device answered at " + spec); break;
    }
    return;
  }
  std::string message(WithoutLineEnd(LinkProblemLine(*problem)));
  if (problem->open.status == HidOpenStatus::AccessDenied) message += AccessDeniedAdvice();
  Error(message);
}

void Session::PumpRemovals() {
  std::deque<std::string> removals;
  {
    std::lock_guard guard(m_removalMutex);
    removals.swap(m_removals);
  }
  for (const std::string& path : removals) {
    // Only a notice that brings the link down counts as our removal. With three paths queued and
    // ours second, the first leaves the link up, the second sets m_removed, and the third finds
    // the link already down.
    const bool wasUp = m_context->LinkUp();
    HandleRemovalNotice(*m_context, *m_terminal, path);
    if (wasUp && !m_context->LinkUp()) m_removed = true;
  }
}

void Session::Error(const std::string& message) {
  m_terminal->FinishProgress();
  if (m_options.json) {
    JsonLine line;
    line.Add("event", "error").Add("message", message);
    m_terminal->AddDeviceFields(line);
    m_out << line.Str() << '\n' << std::flush;
  } else
    ErrWriter(m_err).Message(TerminalSafe(message));
}

// The exit code is returned unchanged, so a command can end with this call. Only kExitOk gives ok
// true; exit 2, for instance, gives false. Extra fields keep their given order, between the target
// and the device fields.
int Session::Finish(const std::string& command, int exit, const std::optional<std::string>& target,
                    const std::vector<ResultField>& extra) {
  m_terminal->FinishProgress();
  if (m_options.json) {
    JsonLine line;
    line.Add("event", "result").Add("ok", exit == kExitOk).Add("command", command);
    if (target) line.Add("target", *target);
    for (const ResultField& field : extra)
      std::visit([&line, &field](const auto& value) { line.Add(field.key, value); }, field.value);
    m_terminal->AddDeviceFields(line);
    line.Add("exit", static_cast<long long>(exit));
    m_out << line.Str() << '\n' << std::flush;
  }
  return exit;
}

// Names are tried first, then the exact decimal form of each index: "2" gives 2, while "02" equals
// no index text.
std::optional<int> ParseTarget(const std::string& text) {
  if (const auto index = TargetIndexOf(std::string_view(text))) return static_cast<int>(*index);
  for (std::size_t i = 0; i < kUnitNames.size(); ++i)
    if (text == std::to_string(i)) return static_cast<int>(i);
  return std::nullopt;
}

const char* TargetKeyword(int target) {
  // The names are literals: their data ends in a null character.
  return target >= 0 && static_cast<std::size_t>(target) < kUnitNames.size()
             ? kUnitNames[static_cast<std::size_t>(target)].data()
             : "?";
}

}  // namespace varlo::cli
