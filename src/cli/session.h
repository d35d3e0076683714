// One run of the command-line tool: the language texts, the terminal port,
// the chosen device and the link to it. The tool is a window without a
// window: it links the device the way the window's timer does and hands
// removal notices to the same handler.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "app/device_source.h"
#include "app/link_watcher.h"
#include "cli/outcome.h"
#include "cli/terminal_port.h"
#include "config/language_texts.h"
#include "link/linked_device.h"
#include "link/device_list.h"
#include "upgrade/maintenance.h"
#include "upgrade/run_events.h"

namespace varlo::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;   // the action failed or was refused
inline constexpr int kExitUsage = 2;    // usage error or unusable firmware file
inline constexpr int kExitNoDevice = 3; // no device found, or it was removed

// Linux: what lets the logged-in user open the device's hidraw nodes, and
// how udev is told about it without a reboot.
inline constexpr const char* kUdevRuleFile = "/usr/lib/udev/rules.d/70-varlo-iap.rules";
inline constexpr const char* kUdevReloadCommand = "sudo udevadm control --reload-rules && sudo udevadm trigger";

// A field of the closing JSON result beyond the ones every command has.
struct ResultField {
  ResultField(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  ResultField(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  ResultField(std::string k, long long v) : key(std::move(k)), value(v) {}
  ResultField(std::string k, bool v) : key(std::move(k)), value(v) {}
  std::string key;
  std::variant<std::string, long long, bool> value;
};

struct GlobalOptions {
  std::string device = "auto";
  double waitSeconds = 0;
  bool json = false;
  bool trace = false;
  std::optional<std::string> language;  // a block "ID"
  std::string record;                    // file to record the device conversation in; empty for none
  std::vector<std::string> commandLine;  // as the program got it, for the recording's header
  // Upgrades are appended to the user's history; a replay's rerun upgrades
  // nothing real and records nothing.
  bool keepHistory = true;
  // `--device all --profile FILE upgrade`: the station runs from a locked
  // profile instead of a FILE.
  std::string profile;
};

class Session {
public:
  // `source`, when given, replaces the one --device names (for tests).
  Session(GlobalOptions options, std::ostream& out, std::ostream& err,
          std::shared_ptr<DeviceSource> source = {});
  ~Session();

  // Loads the texts and picks the language block; false (with a message)
  // when --language names no block.
  bool LoadTexts();

  // Finds and links the device as --device and --wait say; false (with a
  // message saying why) when no device could be linked. "auto" never
  // guesses: with more than one free matching device it lists them, each
  // with the --device text that names it, and links none.
  bool Link();
  // Why Link failed, for the exit code.
  NoLink LinkFailure() const { return NoLink{m_ambiguous}; }

  // Hands queued removal notices to the removal handler. Call from the
  // thread that owns the link (the main thread).
  void PumpRemovals();
  bool DeviceRemoved() const { return m_removed; }

  LinkedDevice& Device() { return *m_context; }
  RunEvents& Port() { return *m_terminal; }
  TerminalPort& Terminal() { return *m_terminal; }
  const varlo::TargetNames& TargetNames() const { return m_targetNames; }
  const GlobalOptions& Options() const { return m_options; }
  std::ostream& Out() { return m_out; }
  std::ostream& Err() { return m_err; }

  // Lists the interfaces the chosen device source offers.
  std::vector<HidInterfaceInfo> Enumerate();
  // The matching ones with their location and claim; with `probe`, the free
  // ones also with their identity.
  std::vector<DeviceEntry> ListDevices(bool probe);

  // A session of its own for `entry`, one of the devices ListDevices gave:
  // the same texts and options, on the same device source, linked to that
  // device only and named as --device would name it. Its lines carry the
  // device's location from the start, before the link says who it is. One
  // at a time: it takes the source's removal notices while it lives.
  std::unique_ptr<Session> ForDevice(const DeviceEntry& entry);

  // Writes the closing JSON result (in --json mode) and returns `exit`.
  int Finish(const std::string& command, int exit, const std::optional<std::string>& target = {},
             const std::vector<ResultField>& extra = {});

  // An error of the tool itself (not a log line of the device actions).
  void Error(const std::string& message);

private:
  void MakeBackend();
  // "auto" and "id:": waits (up to `deadline`) until some free device fits
  // `wanted`, then narrows the link to it; false (and the candidates said)
  // when several do, as two devices may answer with the same identity.
  bool ChooseTheOneFreeDevice(const DeviceSpec& wanted, std::int64_t deadline);
  // Puts the recording between the link and the device when --record asks.
  void RecordWhenAsked();
  std::function<void(const std::string&)> RecordingWarning();
  // Why the link did not come up, in words, once the looking has ended.
  void ReportNoLink();

  GlobalOptions m_options;
  std::ostream& m_out;
  std::ostream& m_err;
  LanguageTexts m_texts;
  std::size_t m_block = 0;
  varlo::TargetNames m_targetNames;

  std::size_t m_devicesRecorded = 0;  // numbers each device's recording file
  std::string m_pinnedPath;  // the one path Link may take; any when empty

  std::unique_ptr<TerminalPort> m_terminal;
  std::shared_ptr<DeviceSource> m_source;
  std::unique_ptr<LinkedDevice> m_context;
  LinkWatcher m_linkWatcher;

  std::mutex m_removalMutex;
  std::deque<std::string> m_removals;
  bool m_removed = false;
  bool m_ambiguous = false;
};

// "panel", "master", "roll", "yaw" or 0..3.
std::optional<int> ParseTarget(const std::string& text);
const char* TargetKeyword(int target);

}  // namespace varlo::cli
