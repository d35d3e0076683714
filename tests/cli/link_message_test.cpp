// What the tool says when it finds no device it can use.
#include <gtest/gtest.h>

#include <system_error>
#include <sstream>

#include "app/device_source.h"
#include "cli/console.h"
#include "cli/outcome.h"
#include "cli/session.h"
#include "link/discovery.h"

namespace varlo::cli {
namespace {

// One hidraw node with the device's identifiers that the system will not
// open for this user, or no node at all.
class NodeBackend final : public HidBackend {
public:
  // Passing false for present takes the node away, and the open result then has no node it could
  // apply to.
  explicit NodeBackend(HidOpenResult openResult, bool present = true) : m_open(openResult), m_present(present) {}
  // An empty list stands for a system without the node. Otherwise the one entry carries the
  // device's own vendor, product and version, so that discovery picks it and goes on to open it.
  std::vector<HidInterfaceInfo> Enumerate() override {
    if (!m_present) return {};
    return {{"/dev/hidraw4", true, kDeviceVendorId, kDeviceProductId, kDeviceVersion}};
  }
  // The stored result is given for whatever path is asked, and the handles stay as the caller
  // passed them.
  HidOpenResult Open(const std::string&, HidHandles&) override { return m_open; }
  void SetRemovalHandler(std::function<void(const std::string&)>) override {}

private:
  HidOpenResult m_open;
  bool m_present;
};

// Takes ownership of the backend and hands back a shared source, the form in which Session
// receives it.
std::shared_ptr<DeviceSource> SourceOf(std::unique_ptr<HidBackend> backend) {
  auto source = std::make_shared<DeviceSource>();
  source->spec = "auto";
  source->backend = std::move(backend);
  return source;
}

struct LinkRun {
  bool linked = false;
  std::string err;
};

// Makes one link attempt in a fresh session. The streams are declared before the session that
// writes to them, so they outlive it.
LinkRun TryLink(std::unique_ptr<HidBackend> backend, bool json = false) {
  std::ostringstream out, err;
  GlobalOptions options;
  options.json = json;
  Session session(options, out, err, SourceOf(std::move(backend)));
  LinkRun run;
  run.linked = session.Link();
  // In JSON mode errors are events on standard output, so the field err then holds the text of
  // out.
  run.err = json ? out.str() : err.str();
  return run;
}

// A node that is present but refused must not be reported as absent: the message names its path,
// says it may not be opened and adds the advice.
TEST(CliLinkMessage, NodeThatMayNotBeOpenedIsNamedWithWhatToDoAboutIt) {
  const LinkRun run = TryLink(std::make_unique<NodeBackend>(HidOpenResult::Fail(HidOpenStatus::AccessDenied, std::make_error_code(std::errc::permission_denied))));
  EXPECT_FALSE(run.linked);
  EXPECT_EQ(run.err.find("no device found"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("/dev/hidraw4"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("may not open"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(AccessDeniedAdvice()), std::string::npos) << run.err;
#ifndef _WIN32
  // The udev rule and its reload command belong to the advice on systems other than Windows.
  EXPECT_NE(run.err.find(kUdevRuleFile), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(kUdevReloadCommand), std::string::npos) << run.err;
#endif
}

// The open result is Ok here, so the message can come from nothing but the empty enumeration.
TEST(CliLinkMessage, NoMatchingNodeIsNoDevice) {
  const LinkRun run = TryLink(std::make_unique<NodeBackend>(HidOpenResult::Ok(), false));
  EXPECT_FALSE(run.linked);
  EXPECT_NE(run.err.find("no device found"), std::string::npos) << run.err;
}

TEST(CliLinkMessage, JsonCarriesThePermissionErrorAsItsErrorEvent) {
  const LinkRun run =
      TryLink(std::make_unique<NodeBackend>(HidOpenResult::Fail(HidOpenStatus::AccessDenied, std::make_error_code(std::errc::permission_denied))), true);
  EXPECT_NE(run.err.find("\"event\":\"error\""), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("may not open"), std::string::npos) << run.err;
}

// Variants are copied from an outcome that succeeds and changed in one respect, so a wrong code
// points at that one member.
TEST(CliExitCode, OutcomesMapToTheToolsCodes) {
  StatusOutcome restarted;
  restarted.ran = true;
  restarted.state = {UnitRunState::Application, StateQueryResult::Answered};
  restarted.restartSent = true;
  StatusOutcome unsent = restarted;
  unsent.restartSent = false;
  StatusOutcome unanswered = restarted;
  // restartSent stays true from the copy, so the failure code here is owed to the missing reply
  // alone.
  unanswered.state = {UnitRunState::Unknown, StateQueryResult::NoReply};
  ProbeOutcome replied;
  replied.reply = ProbeOutcome::Reply::Received;
  ProbeOutcome silent;
  silent.reply = ProbeOutcome::Reply::NoReply;
  UpgradeEnded done{{LaunchResult::Started, std::nullopt}, RunEnd::Done, false};
  UpgradeEnded failed{{LaunchResult::Started, std::nullopt}, RunEnd::Failed, false};
  // The run ended as Done, yet the true last member turns the expected code from kExitOk into
  // kExitNoDevice: it outranks the end of the run.
  UpgradeEnded removed{{LaunchResult::Started, std::nullopt}, RunEnd::Done, true};
  // The launch was refused, so RunEnd::Running says nothing about a result. The launch result
  // alone must decide: NotInBoot is a failure, NotConnected is no device.
  UpgradeEnded notInBoot{{LaunchResult::NotInBoot, std::nullopt}, RunEnd::Running, false};
  UpgradeEnded notConnected{{LaunchResult::NotConnected, std::nullopt}, RunEnd::Running, false};

  const std::vector<std::pair<CommandOutcome, int>> cases = {
      {Listed{}, kExitOk},
      {UsageProblem{}, kExitUsage},
      {FileRefused{}, kExitUsage},
      {NoLink{}, kExitNoDevice},
      {CommandModeResult::Entered, kExitOk},
      {CommandModeResult::Failed, kExitFailed},
      {restarted, kExitOk},
      {unsent, kExitFailed},
      {unanswered, kExitFailed},
      {StateAsked{CommandModeResult::Entered, {UnitRunState::Bootloader, StateQueryResult::Answered}}, kExitOk},
      {StateAsked{CommandModeResult::Failed, {}}, kExitFailed},
      {StateAsked{CommandModeResult::NotRun, {UnitRunState::Unknown, StateQueryResult::OtherReply}}, kExitFailed},
      {replied, kExitOk},
      {silent, kExitFailed},
      {done, kExitOk},
      {failed, kExitFailed},
      {removed, kExitNoDevice},
      {notInBoot, kExitFailed},
      {notConnected, kExitNoDevice},
  };
  // The index goes into the message because several rows share a type and an expected code. Case
  // 6, for example, is the restarted outcome.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(ExitCode(cases[i].first), cases[i].second) << "case " << i;
}

}  // namespace
}  // namespace varlo::cli
