// varlo-iap.exe against varlo-iap-emulator.exe, each its own process, the
// way a user on Windows runs them: the tool lists the emulator's device and
// upgrades its master, proven by the flash's SHA-256 in the emulator's
// summary; and it makes a release, upgrades the device with it, confirms the
// versions and keeps the history in the local application data folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/child_process.h"
#include "support/scripted_host.h"
#include "platform/sha256.h"
#include "platform/vdev/vdev_backend.h"

namespace varlo::test {
namespace {

namespace fs = std::filesystem;

// Holds a name and creates no file; whatever is at that path at the end is removed. The process id
// in front keeps parallel runs apart: process 1234 gets 1234-cli-master.bin.
struct TempFile {
  explicit TempFile(const std::string& name)
      : path(fs::temp_directory_path() / (std::to_string(::GetCurrentProcessId()) + name)) {}
  // The overload with an error code does not throw when the removal fails, which matters in a
  // destructor.
  ~TempFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
  // u8string gives char8_t text, which is copied byte by byte into the std::string that the
  // child's arguments need. path.string() would go through the system's narrow encoding instead.
  std::string Utf8() const {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  }
  fs::path path;
};

// Binary mode keeps line ends as they are in the file. A file that cannot be opened reads as empty
// text, so the searches in it fail.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The history of the run's upgrades goes to a folder of its own.
struct PrivateAppData {
  // The members are set up in the order they are declared, and environment is built from folder,
  // so folder must stay declared first.
  PrivateAppData()
      : folder(fs::temp_directory_path() / ("varlo-appdata-" + std::to_string(::GetCurrentProcessId()))),
        environment("LOCALAPPDATA", Utf8(folder)) {}
  // The tests declare this object before their child processes, so those are destroyed first and
  // the folder is removed last.
  ~PrivateAppData() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  // Static, because it is called while the object is still being built, and by a test for a second
  // variable.
  static std::string Utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  }
  fs::path folder;
  ScopedEnvironment environment;
};

// The stream is a temporary and closes at the end of the statement, so the file is complete before
// a child process opens it.
void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

TEST(CliExe, ListsTheEmulatorsDeviceAndUpgradesItsMasterByteIdentically) {
  const PrivateAppData appData;
  // A prefix of this run's own, so that parallel runs never meet; the tool
  // finds it, as the user's rehearsals do, through the environment.
  const std::string prefix = R"(\\.\pipe\varlo-iap-clitest)" + std::to_string(::GetCurrentProcessId());
  // A child gets its environment when it is created, so the variable is set before the tool
  // starts.
  const ScopedEnvironment devices("VARLO_IAP_DEVICES_DIR", prefix);
  TempFile summary("-cli-summary.json");
  // The emulator ends by itself after the upgrade, which is what lets the test wait for it and
  // then read its summary.
  ChildProcess emulator(ProgramBesideTests(VARLO_EMULATOR_FROM_TESTS),
                        {"--devices-dir", prefix, "--erase-ms", "50", "--exit-after-upgrade", "--exit-grace-ms",
                         "1500", "--summary", summary.Utf8()});
  ASSERT_TRUE(emulator.started());
  // The emulator's first line is the path of its pipe. Reading it also holds the test back until
  // the emulator has come that far, so the tool does not look for the device too early.
  const std::string pipePath = emulator.ReadLine();
  ASSERT_EQ(pipePath, prefix + "-" + VirtualDeviceStem(kDefaultVirtualDevice));

  const fs::path tool = ProgramBesideTests(VARLO_TOOL_FROM_TESTS);
  {
    ChildProcess list(tool, {"list"});
    ASSERT_TRUE(list.started()) << tool;
    // The output is read to its end before the wait: a child whose pipe is full would block and
    // not exit.
    const std::string listed = list.ReadAll();
    EXPECT_EQ(list.Wait(), 0);
    EXPECT_NE(listed.find(pipePath + "  0483:572b  0200"), std::string::npos) << listed;
  }

  const Bytes image = MakeImage(6, 14);
  TempFile file("-cli-master.bin");
  std::ofstream(file.path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                   static_cast<std::streamsize>(image.size()));
  ChildProcess upgrade(tool, {"upgrade", "--target", "master", file.Utf8()});
  ASSERT_TRUE(upgrade.started());
  const std::string output = upgrade.ReadAll();
  EXPECT_EQ(upgrade.Wait(), 0) << output;

  // The summary is read after the emulator has exited, when it is no longer being written.
  EXPECT_EQ(emulator.Wait(), 0);
  const std::string json = ReadText(summary.path);
  // The tool's exit code is its own word. The hash comes from the emulator's side and is compared
  // with the image made here, so it proves the bytes that arrived.
  EXPECT_NE(json.find("\"imageSha256\": \"" + Sha256Hex(image) + "\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"violations\": []"), std::string::npos) << json;
  EXPECT_NE(json.find("\"upgradesCompleted\": 1"), std::string::npos) << json;
}

// The steps build on each other: make a key, trust its public half, sign a release, start the
// emulator, check, upgrade, read the versions, then the history.
TEST(CliExe, UpgradesTheUnitsAReleaseHoldsAndConfirmsAndRecordsThem) {
  const PrivateAppData appData;
  // The keys the tool trusts are in the roaming application data folder.
  const ScopedEnvironment roaming("APPDATA", PrivateAppData::Utf8(appData.folder));
  const std::string prefix = R"(\\.\pipe\varlo-iap-clirelease)" + std::to_string(::GetCurrentProcessId());
  const ScopedEnvironment devices("VARLO_IAP_DEVICES_DIR", prefix);
  const fs::path tool = ProgramBesideTests(VARLO_TOOL_FROM_TESTS);

  TempFile master("-rel-master.bin");
  TempFile yaw("-rel-yaw.bin");
  TempFile release("-release.zip");
  // keygen is given the bare name, and the next two files are that name with .key and .pub added.
  // All three are declared so that each is removed afterwards.
  TempFile key("-winter-key");
  TempFile secret("-winter-key.key");
  TempFile pub("-winter-key.pub");
  WriteBytes(master.path, MakeImage(2, 3));
  WriteBytes(yaw.path, MakeImage(3, 5));
  // Returns nothing because ASSERT macros need a void function. The lambda below returns the
  // output and therefore uses EXPECT.
  const auto make = [&](const std::vector<std::string>& args) {
    ChildProcess child(tool, args);
    ASSERT_TRUE(child.started());
    const std::string output = child.ReadAll();
    ASSERT_EQ(child.Wait(), 0) << output;
  };
  make({"release", "keygen", "-o", key.Utf8(), "--comment", "Winter signer"});
  // The public key goes into the folder under APPDATA before the check, which names the signer by
  // the comment given to keygen. The copy's file name, winter.pub, is not what is shown.
  fs::create_directories(appData.folder / "varlo-iap" / "keys");
  fs::copy_file(pub.path, appData.folder / "varlo-iap" / "keys" / "winter.pub");
  // The master's version equals the one the emulator is started with, the yaw's does not. The
  // release therefore has one unit to skip and one to upgrade.
  make({"release", "create", "--name", "Winter", "-o", release.Utf8(), "--sign", secret.Utf8(), "--master",
        master.Utf8(), "--master-version", "01.02.03.04.05.06", "--yaw", yaw.Utf8(), "--yaw-version",
        "03.00.00.00.00.02"});

  // The master already runs the release; the yaw unit does not yet.
  ChildProcess emulator(ProgramBesideTests(VARLO_EMULATOR_FROM_TESTS),
                        {"--devices-dir", prefix, "--erase-ms", "50", "--master-version", "01.02.03.04.05.06",
                         "--release-file", release.Utf8()});
  ASSERT_TRUE(emulator.started());
  const std::string pipePath = emulator.ReadLine();
  ASSERT_FALSE(pipePath.empty());

  // The expected exit is a parameter because a refusal, exit 2, is among the runs.
  const auto run = [&](const std::vector<std::string>& args, int expectedExit) {
    ChildProcess tool_run(tool, args);
    EXPECT_TRUE(tool_run.started());
    std::string output = tool_run.ReadAll();
    EXPECT_EQ(tool_run.Wait(), expectedExit) << output;
    return output;
  };
  std::string output = run({"--device", pipePath, "check", release.Utf8()}, 0);
  EXPECT_NE(output.find("already current"), std::string::npos) << output;
  // Searching backwards from position 0 can match at the very start only, so the signature has to
  // be the first thing printed.
  EXPECT_EQ(output.rfind("Signature: ", 0), 0U) << output;
  EXPECT_NE(output.find(" (Winter signer)"), std::string::npos) << output;
  // A release given as the master's image is refused before the device is asked.
  run({"--device", pipePath, "upgrade", "--target", "master", release.Utf8()}, 2);
  // The yaw goes from 01.00.00.00.00.00 to 03.00.00.00.00.02, and the version read afterwards must
  // equal the release's for confirmed to be true.
  output = run({"--device", pipePath, "--json", "upgrade", release.Utf8()}, 0);
  EXPECT_NE(output.find(R"("unit":"yaw","before":"01.00.00.00.00.00","release":"03.00.00.00.00.02","plan":"upgrade","result":"upgraded","after":"03.00.00.00.00.02","confirmed":true)"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find(R"("unit":"master","before":"01.02.03.04.05.06","release":"01.02.03.04.05.06","plan":"already current")"),
            std::string::npos)
      << output;
  // A new process asks the device again, so the new version does not rest on what the upgrade
  // reported.
  output = run({"--device", pipePath, "versions"}, 0);
  EXPECT_NE(output.find("03.00.00.00.00.02"), std::string::npos) << output;

  output = run({"--json", "history"}, 0);
  EXPECT_NE(output.find(R"("unit":"yaw")"), std::string::npos) << output;
  // One record is expected after a check, a refused upgrade and a completed one, so the first two
  // must leave none.
  EXPECT_NE(output.find(R"("records":1)"), std::string::npos) << output;
  EXPECT_NE(output.find(R"x( (Winter signer)")x"), std::string::npos) << output;
  // Finding the file here shows that the tool followed LOCALAPPDATA into the private folder.
  EXPECT_TRUE(fs::exists(appData.folder / "varlo-iap" / "history.jsonl"));
}

// One upgrade is recorded against a live emulator, repeated against an emulator that answers from
// the recording, and the recording is then checked by the tool without any emulator.
TEST(CliExe, RecordsAnUpgradeAndReplaysIt) {
  const std::string prefix = R"(\\.\pipe\varlo-iap-replaytest)" + std::to_string(::GetCurrentProcessId());
  const ScopedEnvironment devices("VARLO_IAP_DEVICES_DIR", prefix);
  const fs::path tool = ProgramBesideTests(VARLO_TOOL_FROM_TESTS);
  const fs::path emulatorExe = ProgramBesideTests(VARLO_EMULATOR_FROM_TESTS);
  const Bytes image = MakeImage(3, 21);
  TempFile file("-replay-master.bin");
  std::ofstream(file.path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                   static_cast<std::streamsize>(image.size()));
  TempFile recording("-field.rec");
  // Both upgrades use the same words and the same file, since a replay can follow the recording
  // only if the tool sends the same things again.
  const std::vector<std::string> command = {"upgrade", "--target", "master", file.Utf8()};
  // The extra options go in front of the command's words; the second upgrade passes none and so
  // makes no recording.
  const auto upgrade = [&](std::vector<std::string> args) {
    args.insert(args.end(), command.begin(), command.end());
    ChildProcess run(tool, args);
    EXPECT_TRUE(run.started());
    const std::string output = run.ReadAll();
    EXPECT_EQ(run.Wait(), 0) << output;
  };
  {
    // The block ends this emulator before the next one starts under the same prefix.
    ChildProcess emulator(emulatorExe, {"--devices-dir", prefix, "--erase-ms", "50", "--exit-after-upgrade",
                                        "--exit-grace-ms", "1500"});
    ASSERT_TRUE(emulator.started());
    emulator.ReadLine();
    upgrade({"--record", recording.Utf8()});
    EXPECT_EQ(emulator.Wait(), 0);
  }
  const std::string recorded = ReadText(recording.path);
  // The recording must begin with these two lines, so the search is tied to position 0.
  EXPECT_EQ(recorded.rfind("# varlo-iap recording\n# format=1\n", 0), 0u) << recorded.substr(0, 200);
  EXPECT_NE(recorded.find("# os=Windows"), std::string::npos);
  // The identifiers are in upper case here, while the list command prints 572b in lower case.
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
    // The outcome tells more than the exit codes: the emulator reports that the recording was
    // played as complete.
    const std::string json = ReadText(summary.path);
    EXPECT_NE(json.find("\"outcome\":\"complete\""), std::string::npos) << json;
  }
  // Both emulators are gone by now, so the verdict comes from the recording file alone.
  ChildProcess check(tool, {"replay-check", recording.Utf8()});
  ASSERT_TRUE(check.started());
  const std::string said = check.ReadAll();
  EXPECT_EQ(check.Wait(), 0) << said;
  EXPECT_NE(said.find("same conversation"), std::string::npos) << said;
}

}  // namespace
}  // namespace varlo::test
