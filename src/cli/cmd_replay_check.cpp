// replay-check: the engineer's regression test for a field case. The
// recording's own command runs again, in this process, against a device
// that answers from the recording; the conversation is the same when the
// host wrote every recorded report, in order, and nothing else.
#include <memory>

#include <cstdlib>

#include <CLI/CLI.hpp>

#include "app/device_source.h"
#include "cli/command.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/err_writer.h"
#include "cli/json_line.h"
#include "emulator/emulated_hid_backend.h"
#include "emulator/replay_device.h"
#include "protocol/identifiers.h"
#include "protocol/recording/recording_format.h"

namespace varlo::cli {

namespace {

constexpr const char* kToolName = "varlo-iap";

bool IsOption(const std::string& word, const char* longName, const char* shortName) {
  return word == longName || (shortName && word == shortName);
}

bool HasValueInside(const std::string& word, const char* longName, const char* shortName) {
  const std::string withEquals = std::string(longName) + "=";
  if (word.rfind(withEquals, 0) == 0) return true;
  return shortName && word.size() > 2 && word.rfind(shortName, 0) == 0;
}

// The tool's commands a recording may hold and a replay may run again: the
// ones that talk to a device and write nothing but the device's flash, which
// is the replay now. A recording comes from outside; any other command
// (making or signing releases, keys, the history, replay-check itself)
// would write or read the engineer's own files.
constexpr const char* kReplayedCommands[] = {"upgrade", "state", "restart", "probe", "command-mode", "versions", "check"};
// Every command word of the tool, to tell a command from a file's name.
constexpr const char* kCommandWords[] = {"list",  "upgrade",      "check",    "history",  "release",     "state",
                                         "restart", "probe", "command-mode", "replay-check", "versions"};
// The global options that take a value in the next word.
constexpr const char* kGlobalValueOptions[] = {"--wait", "-w", "--language"};

template <std::size_t N>
bool OneOf(const std::string& word, const char* const (&list)[N]) {
  for (const char* item : list)
    if (word == item) return true;
  return false;
}

// Why the rerun words may not run, or empty: the command must be one a
// replay reruns, and the only command in the line.
std::string CommandRefusal(const std::vector<std::string>& words, bool recordedDevice) {
  std::string command;
  bool plan = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (command.empty() && OneOf(word, kGlobalValueOptions)) {
      ++i;
      continue;
    }
    if (word == "--plan") plan = true;
    if (word.empty() || word[0] == '-') continue;
    if (command.empty()) {
      command = word;
      if (!OneOf(command, kReplayedCommands)) return "the recorded command \"" + command + "\" is not one a replay runs";
    } else if (OneOf(word, kCommandWords)) {
      return "the recorded command line names a second command \"" + word + "\"";
    }
  }
  if (command.empty()) return "the recording names no command";
  // `check` talks to the device only for its plan (asked, or implied by
  // the --device the recording named).
  if (command == "check" && !plan && !recordedDevice) return "the recorded command \"check\" talks to no device";
  return {};
}

// The recorded words without the program and without what names the device,
// a recording or a station's own files: the device is the replay now, and a
// replay writes nothing of its own.
std::vector<std::string> RerunWords(const std::vector<std::string>& recorded, const std::string& firmware,
                                    bool& recordedDevice) {
  std::vector<std::string> words;
  bool firmwareReplaced = firmware.empty();
  bool inFileCommand = false;
  for (std::size_t i = 1; i < recorded.size(); ++i) {
    const std::string& word = recorded[i];
    if (IsOption(word, "--device", "-d") || HasValueInside(word, "--device", "-d")) recordedDevice = true;
    if (IsOption(word, "--record", nullptr) || IsOption(word, "--device", "-d") || IsOption(word, "--log-dir", nullptr)) {
      ++i;
      continue;
    }
    if (HasValueInside(word, "--record", nullptr) || HasValueInside(word, "--device", "-d") ||
        HasValueInside(word, "--log-dir", nullptr) || word == "--loop")
      continue;
    if (word == "upgrade" || word == "check") inFileCommand = true;
    if (inFileCommand && !firmwareReplaced && word != "upgrade" && word != "check") {
      if (IsOption(word, "--target", "-t")) {
        words.push_back(word);
        if (i + 1 < recorded.size()) words.push_back(recorded[++i]);
        continue;
      }
      if (word.empty() || word[0] != '-') {
        words.push_back(firmware);
        firmwareReplaced = true;
        continue;
      }
    }
    words.push_back(word);
  }
  return words;
}

struct ReplayCheckOptions {
  std::string recording;
  bool relaxed = false;
  std::string firmware;  // replaces the recorded firmware path when given
};

// Reruns the recording's command against the recording itself: exit 0 for
// the same conversation, 1 where it differs, 2 for an unusable recording.
int CmdReplayCheck(const ReplayCheckOptions& check, const GlobalOptions& options, std::ostream& out,
                   std::ostream& err) {
  const auto refuse = [&err](const std::string& message) {
    ErrWriter(err).Message("replay-check: " + TerminalSafe(message));
    return kExitUsage;
  };
  recording::ReadResult read = recording::ReadRecordingFile(check.recording);
  if (!read.recording) return refuse(read.error);
  const std::string device = recording::DeviceIdText(kDeviceVendorId, kDeviceProductId, kDeviceVersion);
  if (std::string why = recording::CheckRecordedDevice(*read.recording, device); !why.empty()) return refuse(why);
  const std::vector<std::string> recorded = read.recording->CommandLine();
  const std::string program = read.recording->Header(recording::kKeyProgram);
  if (program.rfind(std::string(kToolName) + " ", 0) != 0 || recorded.size() < 2)
    return refuse("the recording was made by \"" + program + "\", not by " + kToolName +
                  ": there is no command of the tool to run again (replay it with varlo-iap-emulator --replay)");
  bool recordedDevice = false;
  std::vector<std::string> words = RerunWords(recorded, check.firmware, recordedDevice);
  if (std::string why = CommandRefusal(words, recordedDevice); !why.empty()) return refuse(why);
  words.insert(words.begin(), kToolName);

  // What replay-check says at the end, or at the moment the replay parts from
  // the recording (the tool then ends at once on the device gone).
  const auto conclude = [&](const ReplayReport& report, int rerunExit) {
    const bool same = report.outcome == ReplayReport::Outcome::Complete;
    if (options.json) {
      out << JsonLine()
                 .Add("event", "result")
                 .Add("ok", same)
                 .Add("command", "replay-check")
                 .Add("conversation", same ? "same" : ReplayOutcomeWord(report.outcome))
                 .Add("rerunExit", static_cast<long long>(rerunExit))
                 .Add("report", ReplayReportText(report))
                 .Add("exit", static_cast<long long>(same ? kExitOk : kExitFailed))
                 .Str()
          << '\n';
    } else if (same) {
      out << "same conversation (" << report.hostReportsMatched << " host reports; the command ended with exit "
          << rerunExit << ")\n";
      if (report.relaxed) out << ReplayReportText(report);
    } else {
      out << "the conversation differs\n" << ReplayReportText(report);
    }
    out.flush();
    return same ? kExitOk : kExitFailed;
  };

  ReplayDevice* replayed = nullptr;
  ReplayOptions replayOptions;
  replayOptions.relaxed = check.relaxed;
  replayOptions.notice = [&](const std::string&) {
    const ReplayReport report = replayed->Report();
    if (report.outcome != ReplayReport::Outcome::Mismatch) return;
    // The rerun sees its device go and ends the process without returning
    // here; the answer is given now. Its exit code is not known yet.
    const int exit = conclude(report, -1);
    err.flush();
    RestoreConsole();
    std::_Exit(exit);
  };
  ReplayDevice replay(RealClock(), std::move(*read.recording), replayOptions);
  replayed = &replay;
  int exit = kExitFailed;
  {
    auto source = std::make_shared<DeviceSource>();
    source->spec = check.recording;
    source->backend = std::make_unique<EmulatedHidBackend>(replay);
    std::string running = "replay-check: running";
    for (std::size_t i = 1; i < words.size(); ++i) running += ' ' + TerminalSafe(words[i]);
    ErrWriter(err).Message(running);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    exit = RunCli(static_cast<int>(words.size()), argv.data(), out, err, std::move(source), true);
  }
  return conclude(replay.Report(), exit);
}

// Checking a replay reruns the tool itself: that run has the session, this
// command none.
class ReplayCheckCommand final : public Command {
public:
  void AddOptions(CLI::App& command) override {
    command.add_option("FILE", m_check.recording, "Recording made with --record")->required();
    command.add_flag("--relaxed", m_check.relaxed, "Let through repeated polls and re-asks");
    command.add_option("--firmware", m_check.firmware, "Firmware file to use instead of the recorded path");
  }

  int Execute(const Invocation& invocation) override {
    return CmdReplayCheck(m_check, invocation.options, invocation.out, invocation.err);
  }

private:
  ReplayCheckOptions m_check;
};

}  // namespace

std::unique_ptr<Command> MakeReplayCheckCommand() { return std::make_unique<ReplayCheckCommand>(); }

}  // namespace varlo::cli
