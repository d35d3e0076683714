// The tool's dispatch: the command line built from the table of commands,
// and each parsed line handed to the one command it names.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/commands.h"

namespace varlo::cli {
namespace {

struct ToolRun {
  int exit = -1;
  std::string out;
  std::string err;
};

ToolRun RunTool(std::span<const CommandRow> table, std::vector<std::string> args) {
  args.insert(args.begin(), "varlo-iap");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  std::ostringstream out, err;
  ToolRun run;
  run.exit = RunCommands(table, static_cast<int>(argv.size()), argv.data(), out, err, {});
  run.out = out.str();
  run.err = err.str();
  return run;
}

std::vector<std::string> Words(const std::string& path) {
  std::vector<std::string> words;
  std::istringstream in(path);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

TEST(CliCommandTable, HelpListsTheTopLevelCommandsInTheTablesOrder) {
  const ToolRun run = RunTool(CommandTable(), {"--help"});
  ASSERT_EQ(run.exit, kExitOk);
  std::size_t at = run.out.find("\nSubcommands:");
  ASSERT_NE(at, std::string::npos) << run.out;
  for (const CommandRow& row : CommandTable()) {
    if (row.path.find(' ') != std::string_view::npos) continue;
    at = run.out.find("\n  " + std::string(row.path) + " ", at);
    ASSERT_NE(at, std::string::npos) << row.path << " missing or out of order in\n" << run.out;
    EXPECT_EQ(run.out.find(std::string(row.description), at), run.out.find('\n', at + 1) - row.description.size())
        << row.path;
  }
}

// Each row's words reach its own part of the command line, the
// subcommands of a group too.
TEST(CliCommandTable, EveryRowIsReachableByItsWords) {
  for (const CommandRow& row : CommandTable()) {
    std::vector<std::string> args = Words(std::string(row.path));
    args.emplace_back("--help");
    const ToolRun run = RunTool(CommandTable(), args);
    EXPECT_EQ(run.exit, kExitOk) << row.path << "\n" << run.err;
    EXPECT_NE(run.out.find(std::string(row.description)), std::string::npos) << row.path << "\n" << run.out;
    EXPECT_NE(run.out.find("Usage: varlo-iap " + std::string(row.path)), std::string::npos) << row.path << "\n"
                                                                                              << run.out;
  }
}

// A table of stand-in commands that say what they were given.
struct Ran {
  std::string command;
  std::string name;
  std::string device;
  bool json = false;
  bool deviceGiven = false;
  std::string value;
};
std::vector<Ran> g_ran;

template <const char* kName>
class Recorder final : public Command {
public:
  void AddOptions(CLI::App& command) override { command.add_option("--value", m_value); }
  int Execute(const Invocation& invocation) override {
    g_ran.push_back({kName, invocation.name, invocation.options.device, invocation.options.json,
                     invocation.deviceGiven, m_value});
    return 7;
  }

private:
  std::string m_value;
};

constexpr char kAlpha[] = "alpha";
constexpr char kBeta[] = "group beta";
constexpr char kGamma[] = "group gamma";
std::unique_ptr<Command> MakeAlpha() { return std::make_unique<Recorder<kAlpha>>(); }
std::unique_ptr<Command> MakeBeta() { return std::make_unique<Recorder<kBeta>>(); }
std::unique_ptr<Command> MakeGamma() { return std::make_unique<Recorder<kGamma>>(); }

const CommandRow kStandIns[] = {
    {"alpha", "The first", MakeAlpha},
    {"group", "Holds two"},
    {"group beta", "The second", MakeBeta},
    {"group gamma", "The third", MakeGamma},
};

struct DispatchCase {
  std::vector<std::string> args;
  int exit;
  std::vector<Ran> ran;
};

TEST(CliCommandTable, TheNamedCommandAloneRunsWithTheGlobalOptions) {
  const DispatchCase cases[] = {
      {{"--json", "alpha", "--value", "1"}, 7, {{"alpha", "alpha", "auto", true, false, "1"}}},
      {{"-d", "emulator", "group", "beta"}, 7, {{"group beta", "group", "emulator", false, true, ""}}},
      {{"group", "gamma", "--value", "3"}, 7, {{"group gamma", "group", "auto", false, false, "3"}}},
      // The tool's own options also after the command's words, between its
      // own options or after them.
      {{"alpha", "--json", "--value", "1"}, 7, {{"alpha", "alpha", "auto", true, false, "1"}}},
      {{"group", "beta", "--value", "2", "-d", "emulator", "--json"},
       7,
       {{"group beta", "group", "emulator", true, true, "2"}}},
      {{"group", "--device", "all", "gamma"}, 7, {{"group gamma", "group", "all", false, true, ""}}},
      // A group is nothing to run by itself; neither is no command.
      {{"group"}, kExitUsage, {}},
      {{}, kExitUsage, {}},
      {{"delta"}, kExitUsage, {}},
  };
  for (const DispatchCase& c : cases) {
    g_ran.clear();
    const ToolRun run = RunTool(kStandIns, c.args);
    EXPECT_EQ(run.exit, c.exit) << run.err;
    ASSERT_EQ(g_ran.size(), c.ran.size()) << run.err;
    for (std::size_t i = 0; i < c.ran.size(); ++i) {
      EXPECT_EQ(g_ran[i].command, c.ran[i].command);
      EXPECT_EQ(g_ran[i].name, c.ran[i].name);
      EXPECT_EQ(g_ran[i].device, c.ran[i].device);
      EXPECT_EQ(g_ran[i].json, c.ran[i].json);
      EXPECT_EQ(g_ran[i].deviceGiven, c.ran[i].deviceGiven);
      EXPECT_EQ(g_ran[i].value, c.ran[i].value);
    }
    if (c.exit == kExitUsage) {
      EXPECT_NE(run.err.find("Run with --help for usage."), std::string::npos) << run.err;
    }
  }
}

// What the tool's own commands refuse before any device is looked at, in
// the order they are looked at: a firmware file without its target before
// --device all, --device all before the command runs.
TEST(CliCommandTable, RefusalsBeforeTheDeviceComeInTheirOrder) {
  const struct {
    std::vector<std::string> args;
    std::string err;
    std::string out;
  } cases[] = {
      {{"--device", "all", "check", "no-such.bin"},
       "varlo-iap: no-such.bin is no release file: give --target for a firmware file\n", ""},
      {{"upgrade", "no-such.bin"}, "varlo-iap: no-such.bin is no release file: give --target for a firmware file\n",
       ""},
      // The same with --device after the command, as people type it.
      {{"check", "--device", "all", "no-such.bin"},
       "varlo-iap: no-such.bin is no release file: give --target for a firmware file\n", ""},
      {{"state", "-t", "master", "--device", "all"},
       "varlo-iap: --device all goes with upgrade (a firmware file with --target, or a release) and versions only\n",
       ""},
      {{"--device", "all", "state", "-t", "master"},
       "varlo-iap: --device all goes with upgrade (a firmware file with --target, or a release) and versions only\n",
       ""},
      // Said on behalf of the group: the result names it.
      {{"--json", "--device", "all", "release", "create", "--name", "n", "-o", "no-such.rel"},
       "",
       "{\"event\":\"error\",\"message\":\"--device all goes with upgrade (a firmware file with --target, or a "
       "release) and versions only\"}\n{\"event\":\"result\",\"ok\":false,\"command\":\"release\",\"exit\":2}\n"},
  };
  for (const auto& c : cases) {
    const ToolRun run = RunTool(CommandTable(), c.args);
    EXPECT_EQ(run.exit, kExitUsage) << c.args.back();
    EXPECT_EQ(run.err.substr(run.err.size() - std::min(run.err.size(), c.err.size())), c.err) << run.err;
    EXPECT_EQ(run.out, c.out);
  }
}

}  // namespace
}  // namespace varlo::cli
