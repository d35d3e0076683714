// varlo-iap.exe against varlo-iap-emulator.exe, each its own process, the
// way a user on Windows runs them: the tool lists the emulator's device and
// upgrades its master, proven by the flash's SHA-256 in the emulator's
// summary.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "child_process.h"
#include "support/scripted_host.h"
#include "platform/sha256.h"
#include "platform/vdev/vdev_backend.h"

namespace varlo::test {
namespace {

namespace fs = std::filesystem;

// Builds a path in the temp folder from the process id and `name`, so two test processes running
// at once do not share a file. It creates nothing itself. Declare it before the child process that
// uses the file: locals are destroyed in reverse order, so the process is ended before the file is
// removed.
struct TempFile {
  explicit TempFile(const std::string& name)
      : path(fs::temp_directory_path() / (std::to_string(::GetCurrentProcessId()) + name)) {}
  ~TempFile() {
    // The error_code overload does not throw when the removal fails; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove(path, ec);
  }
  // The bytes are copied one by one because u8string() may yield char8_t text, while the child's
  // arguments are plain std::string.
  std::string Utf8() const {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  }
  fs::path path;
};

std::string ReadText(const fs::path& path) {
  // Binary mode keeps line ends as written. A file that cannot be opened gives empty text, so the
  // caller's searches fail instead of this throwing.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CliExe, ListsTheEmulatorsDeviceAndUpgradesItsMasterByteIdentically) {
  // A prefix of this run's own, so that parallel runs never meet; the tool
  // finds it, as the user's rehearsals do, through the environment.
  const std::string prefix = R"(\\.\pipe\varlo-iap-clitest)" + std::to_string(::GetCurrentProcessId());
  // This has to stand before the first child process, which takes its environment at its start.
  // The emulator gets the same prefix as an argument, the tool only this way.
  const ScopedEnvironment devices(L"VARLO_IAP_DEVICES_DIR", prefix);
  TempFile summary("-cli-summary.json");
  ChildProcess emulator(ProgramBesideTests(VARLO_EMULATOR_FROM_TESTS),
                        {"--devices-dir", prefix, "--erase-ms", "50", "--exit-after-upgrade", "--exit-grace-ms",
                         "1500", "--summary", summary.Utf8()});
  ASSERT_TRUE(emulator.started());
  // Waiting for this line keeps the tool from starting before the emulator has announced its pipe.
  const std::string pipePath = emulator.ReadLine();
  ASSERT_EQ(pipePath, prefix + "-" + VirtualDeviceStem(kDefaultVirtualDevice));

  const fs::path tool = ProgramBesideTests(VARLO_TOOL_FROM_TESTS);
  {
    ChildProcess list(tool, {"list"});
    ASSERT_TRUE(list.started()) << tool;
    // Output is drained before the wait: a child that fills the pipe blocks until someone reads,
    // so waiting first could run into the time-out.
    const std::string listed = list.ReadAll();
    EXPECT_EQ(list.Wait(), 0);
    EXPECT_NE(listed.find(pipePath + "  0483:572b  0200"), std::string::npos) << listed;
  }

  const Bytes image = MakeImage(6, 14);
  TempFile file("-cli-master.bin");
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the tool opens it.
  std::ofstream(file.path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                   static_cast<std::streamsize>(image.size()));
  ChildProcess upgrade(tool, {"upgrade", "--target", "master", file.Utf8()});
  ASSERT_TRUE(upgrade.started());
  const std::string output = upgrade.ReadAll();
  EXPECT_EQ(upgrade.Wait(), 0) << output;

  // The summary is read only after the emulator has ended, so it cannot be caught half written.
  EXPECT_EQ(emulator.Wait(), 0);
  const std::string json = ReadText(summary.path);
  EXPECT_NE(json.find("\"imageSha256\": \"" + Sha256Hex(image) + "\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"violations\": []"), std::string::npos) << json;
  EXPECT_NE(json.find("\"upgradesCompleted\": 1"), std::string::npos) << json;
}

TEST(CliExe, RecordsAnUpgradeAndReplaysIt) {
  const std::string prefix = R"(\\.\pipe\varlo-iap-replaytest)" + std::to_string(::GetCurrentProcessId());
  const ScopedEnvironment devices(L"VARLO_IAP_DEVICES_DIR", prefix);
  const fs::path tool = ProgramBesideTests(VARLO_TOOL_FROM_TESTS);
  const fs::path emulatorExe = ProgramBesideTests(VARLO_EMULATOR_FROM_TESTS);
  const Bytes image = MakeImage(3, 21);
  TempFile file("-replay-master.bin");
  std::ofstream(file.path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                   static_cast<std::streamsize>(image.size()));
  TempFile recording("-field.rec");
  const std::vector<std::string> command = {"upgrade", "--target", "master", file.Utf8()};
  // Appends the shared command after `args`, so an option such as --record comes before the word
  // "upgrade". Both runs therefore send the same file to the same target.
  const auto upgrade = [&](std::vector<std::string> args) {
    args.insert(args.end(), command.begin(), command.end());
    ChildProcess run(tool, args);
    EXPECT_TRUE(run.started());
    const std::string output = run.ReadAll();
    EXPECT_EQ(run.Wait(), 0) << output;
  };
  {
    // This block ends the recording emulator before the next one starts under the same prefix.
    ChildProcess emulator(emulatorExe, {"--devices-dir", prefix, "--erase-ms", "50", "--exit-after-upgrade",
                                        "--exit-grace-ms", "1500"});
    ASSERT_TRUE(emulator.started());
    emulator.ReadLine();
    upgrade({"--record", recording.Utf8()});
    EXPECT_EQ(emulator.Wait(), 0);
  }
  const std::string recorded = ReadText(recording.path);
  // rfind with position 0 can match only at the very start, so this is a starts-with test. The
  // text was read as binary, so the header lines must end in a bare line feed.
  EXPECT_EQ(recorded.rfind("# varlo-iap recording\n# format=1\n", 0), 0u) << recorded.substr(0, 200);
  EXPECT_NE(recorded.find("# os=Windows"), std::string::npos);
  EXPECT_NE(recorded.find("# device=0483:572B:0200"), std::string::npos);
  {
    // The emulator answers from the recording and ends once it was played.
    TempFile summary("-replay-summary.json");
    ChildProcess replay(emulatorExe, {"--devices-dir", prefix, "--replay", recording.Utf8(), "--exit-after-upgrade",
                                      "--exit-grace-ms", "1500", "--summary", summary.Utf8()});
    ASSERT_TRUE(replay.started());
    replay.ReadLine();
    upgrade({});
    EXPECT_EQ(replay.Wait(), 0);
    const std::string json = ReadText(summary.path);
    // The search is for exact text, spacing included: this key has no space after its colon.
    EXPECT_NE(json.find("\"outcome\":\"complete\""), std::string::npos) << json;
  }
  // Both emulators have ended by now, so the check has only the recording to work from.
  ChildProcess check(tool, {"replay-check", recording.Utf8()});
  ASSERT_TRUE(check.started());
  const std::string said = check.ReadAll();
  EXPECT_EQ(check.Wait(), 0) << said;
  EXPECT_NE(said.find("same conversation"), std::string::npos) << said;
}

}  // namespace
}  // namespace varlo::test
