#include "upgrade/sequence.h"

#include <algorithm>

#include "platform/trace.h"
#include "upgrade/step_machine.h"

namespace varlo {

namespace upgrade_detail {

namespace {
// Whole-run limits.
constexpr Millis kRunTimeLimit{600000};
constexpr unsigned kMaxCrcFailures = 10;

// Step 0: the panel needs a moment in its new mode before it is asked.
constexpr Millis kPanelModeSettle{200};
constexpr Millis kPanelModeReplyWait{2000};
// Steps 1 to 4.
constexpr Millis kVersionReplyWait{500};
// Step 5: the unit restarts into its boot loader before it is asked.
constexpr Millis kBootloaderRestart{500};
// Step 6.
constexpr Millis kFirmwareInfoReplyWait{200};
// Step 7: the unit erases before it answers.
constexpr Millis kEraseDuration{2500};
constexpr Millis kEraseReplyWait{500};
constexpr unsigned kMaxEraseResends = 3;
// Step 13: the unit restarts into its application before it is asked.
constexpr Millis kApplicationRestart{1000};

constexpr std::size_t kVersionOffset = 3;
constexpr std::size_t kVersionBytes = 6;
constexpr std::size_t kModeByte = 3;
// A unit without an application reports this version and is already in its
// boot loader.
constexpr std::array<std::uint8_t, kVersionBytes> kNoApplicationVersion{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct VersionStep {
  std::uint8_t unit;
  std::string_view sendText;
  std::string_view acceptedText;
  std::string_view receiveLabel;
  int versionSlot;  // -1: not kept
  Step next;
};

// Steps 1 to 4, in order.
constexpr std::array<VersionStep, 4> kVersionSteps{{
    {kPanelAddress, "send order ORDER_VER_REQ_BOARD!\n", "ORDER_VER_REQ_BOARD_RES res is ok!\n", "ReceiveData:", -1,
     Step::MasterVersion},
    {kMasterAddress, "send order ORDER_VER_REQ_MASTER!\n", "res ok!\n", "ORDER_VER_REQ_MASTER ReceiveData:", 0,
     Step::RollVersion},
    {kRollAddress, "send order ORDER_VER_REQ_ROLL!\n", "es ok!\n", "ReceiveData:", 1, Step::YawVersion},
    {kYawAddress, "send order ORDER_VER_REQ_YAW!\n", "res ok!\n", "ReceiveData:", 2, Step::Bootloader},
}};

const VersionStep& VersionStepOf(Step step) {
  return kVersionSteps[static_cast<std::size_t>(StepNumber(step) - StepNumber(Step::PanelVersion))];
}

int VersionSlot(std::uint8_t target) {
  switch (target) {
    case kMasterAddress: return 0;
    case kRollAddress: return 1;
    case kYawAddress: return 2;
    default: return -1;
  }
}
}  // namespace

void TraceText::Write(std::string_view piece) {
  if (!m_on) return;
  while (!piece.empty()) {
    const auto end = piece.find('\n');
    if (end == std::string_view::npos) {
      m_line.append(piece);
      return;
    }
    m_line.append(piece.substr(0, end));
    Trace(m_line);
    m_line.clear();
    piece.remove_prefix(end + 1);
  }
}

void TraceText::Flush() {
  if (m_on && !m_line.empty()) Trace(m_line);
  m_line.clear();
}

StepMachine::StepMachine(DeviceContext& device, DialogPort& port, const FirmwareImage& image,
                       const PreparedUpgrade& prepared, UpgradeStep& step)
    : m_device(device),
      m_channel(device.mainChannel),
      m_clock(device.clock),
      m_port(port),
      m_image(image),
      m_prepared(prepared),
      m_step(step),
      m_trace(TraceEnabled()) {}

bool StepMachine::Run() {
  const std::uint32_t pageCount = m_prepared.pageCount;
  // Without pages there is nothing to write and nothing the flash check
  // could confirm; a stale preparation would send another image's records.
  const bool prepared = m_image.loaded && pageCount > 0 && pageCount == m_image.PageCount() &&
                        m_prepared.pageRecords.size() == pageCount;
  if (prepared) {
    m_port.SendProgress(PROGRESS_SET_RANGE, pageCount + 5);
    m_port.SendProgress(PROGRESS_SET_POS, 2);

    m_crcFailures = 0;
    m_startClock = Now();
    m_step.currentPage = 0;
    m_step.versions = {};
    m_step.value = Step::PanelUpdateMode;
    m_step.entered = false;
    m_step.subState = 0;

    for (;;) {
      m_port.SendProgress(PROGRESS_SET_POS, m_step.currentPage + 2);
      const PassEnd end = Pass();
      if (end == PassEnd::Done) {
        m_trace.Flush();
        return true;
      }
      // A device that went away, or came back as a new instance, ends the
      // run now: nothing it still holds belongs to this run.
      if (end == PassEnd::Failed || Now() - m_startClock > kRunTimeLimit.count() ||
          m_crcFailures > kMaxCrcFailures || m_device.mainChannel.RunDeviceLost())
        break;
    }
  }
  m_trace.Flush();
  m_device.busy = false;
  m_port.PostLog(LOG_UPGRADE_FAILED);
  return false;
}

PassEnd StepMachine::Pass() {
  if (!m_step.entered) {
    Enter();
    return PassEnd::Continue;
  }
  switch (m_step.value.load()) {
    case Step::PanelUpdateMode: PanelUpdateModePhase(); break;
    case Step::PanelVersion: case Step::MasterVersion: case Step::RollVersion: case Step::YawVersion:
      VersionPhase();
      break;
    case Step::Bootloader: BootloaderPhase(); break;
    case Step::FirmwareInfo: FirmwareInfoPhase(); break;
    case Step::Erase: ErasePhase(); break;
    case Step::FirstPage: break;  // no phase: its entry moves on
    case Step::PageInfo: PageInfoPhase(); break;
    case Step::BlockData: return BlockDataPhase();
    case Step::Write: WritePhase(); break;
    case Step::CrcCheck: CrcCheckPhase(); break;
    case Step::Restart: return RestartPhase();
  }
  return PassEnd::Continue;
}

void StepMachine::Enter() {
  const Step step = m_step.value;
  m_trace.Write("step.value==" + std::to_string(StepNumber(step)) + "\n");
  m_step.entered = true;
  m_step.subState = 0;
  switch (step) {
    case Step::PanelUpdateMode: SetRequest(OrderSetModeUpdate()); break;
    case Step::PanelVersion: case Step::MasterVersion: case Step::RollVersion: case Step::YawVersion:
      SetRequest(OrderVerReq(VersionStepOf(step).unit));
      break;
    case Step::Bootloader: {
      const int slot = VersionSlot(m_prepared.target);
      if (slot >= 0 && m_versions[static_cast<std::size_t>(slot)] == kNoApplicationVersion) {
        GoTo(Step::FirmwareInfo);
        break;
      }
      SetRequest(m_prepared.bootloader);
      break;
    }
    case Step::FirmwareInfo: SetRequest(m_prepared.firmwareInfo); break;
    case Step::Erase:
      SetRequest(m_prepared.erase);
      m_step.retries = 0;
      break;
    case Step::FirstPage:
      m_step.currentPage = 0;
      GoTo(Step::PageInfo);
      break;
    case Step::PageInfo:
      SetRequest(m_prepared.pageRecords[m_step.currentPage]);
      m_step.retries = 0;
      break;
    case Step::BlockData: m_step.retries = 0; break;
    case Step::Write:
      SetRequest(OrderWrite(m_prepared.target, static_cast<std::uint16_t>(m_step.currentPage)));
      m_step.retries = 0;
      break;
    case Step::CrcCheck:
      if (m_prepared.crcCheck.request) {
        SetRequest(*m_prepared.crcCheck.request);
      } else {
        // Too long for a packet: the empty packet is refused by SendPacket
        // like any oversized one, and the unit stays silent.
        m_request = MakePacket(std::span<const std::uint8_t>{});
      }
      m_step.retries = 0;
      break;
    case Step::Restart: SetRequest(m_prepared.normal); break;
  }
}

void StepMachine::GoTo(Step step) {
  m_step.value = step;
  m_step.entered = false;
}

void StepMachine::Send(std::string_view text, std::span<const std::uint8_t> tracedPayload) {
  DrainReports(m_channel);
  SendPacket(m_channel, m_request);
  if (m_trace.On()) {
    if (tracedPayload.empty()) {
      m_trace.Write(FormatHex(std::span(m_request.bytes.data(), std::size_t{m_request.Length()} + 2)));
    } else {
      const std::array<std::uint8_t, 2> head{kPacketStart, static_cast<std::uint8_t>(tracedPayload.size())};
      m_trace.Write(FormatHex(head));
      m_trace.Write(FormatHex(tracedPayload));
    }
    m_trace.Write(text);
  }
}

bool StepMachine::Receive(std::string_view label) {
  if (!ReceivePacket(m_channel, m_reply, m_replyLength, kReplyTries)) {
    m_replyLength = 0;
    return false;
  }
  if (m_trace.On()) {
    m_trace.Write(label);
    m_trace.Write(FormatHex(Reply()));
    m_trace.Write("\n");
  }
  return true;
}

StepMachine::Awaited StepMachine::Await(Millis timeout, std::string_view label) {
  const std::int64_t passStart = Now();
  if (Receive(label)) {
    m_step.stepClock = Now();
    return Awaited::Reply;
  }
  IdleAfterSilence(passStart, timeout);
  return Elapsed(timeout) ? Awaited::TimedOut : Awaited::Nothing;
}

void StepMachine::IdleAfterSilence(std::int64_t passStart, std::optional<Millis> timeout) {
  if (Now() != passStart) return;
  std::int64_t pause = kRetryPause.count();
  if (timeout) pause = std::clamp<std::int64_t>(m_step.stepClock + timeout->count() + 1 - Now(), 1, pause);
  m_clock.Sleep(Millis(pause));
}

bool StepMachine::Elapsed(Millis limit) { return Now() - m_step.stepClock > limit.count(); }

void StepMachine::SleepUntilElapsed(Millis limit) {
  while (!Elapsed(limit)) m_clock.Sleep(Millis(m_step.stepClock + limit.count() + 1 - Now()));
}

void StepMachine::SendAndArm(std::string_view text, int phase) {
  Send(text);
  m_step.subState = phase;
  m_step.stepClock = Now();
}

std::optional<StepMachine::Awaited> StepMachine::SendThenAwait(std::string_view sendText, Millis wait,
                                                             std::string_view label) {
  if (Phase() == 0) {
    SendAndArm(sendText, 1);
    return std::nullopt;
  }
  return Await(wait, label);
}

bool StepMachine::SendSettleAsk(std::string_view sendText, Millis settle, const Payload& question,
                               std::string_view askText) {
  switch (Phase()) {
    case 0:
      SendAndArm(sendText, 1);
      return false;
    case 1:
      if (!Elapsed(settle)) {
        SleepUntilElapsed(settle);
        return false;
      }
      SetRequest(question);
      SendAndArm(askText, 2);
      return false;
    default: return true;
  }
}

// Step 0: the control panel into update mode.
void StepMachine::PanelUpdateModePhase() {
  if (!SendSettleAsk("send ORDER_SETMODE_UPDATE \n", kPanelModeSettle, OrderModeReqBoard(),
                     "send ORDER_MODE_REQ_BOARD \n"))
    return;
  switch (Await(kPanelModeReplyWait)) {
    case Awaited::Reply: {
      const ExpectedReply expected = OrderModeReqBoardReply();
      if (expected.Matches(Reply()) && expected.Result(Reply()) == kPanelUpdateMode) {
        m_trace.Write("res is ok!\n");
        GoTo(Step::PanelVersion);
      } else {
        // Phase 0 now repeats the mode request, not the mode change.
        m_trace.Write("res is ng!\n");
        m_step.subState = 0;
      }
      break;
    }
    case Awaited::TimedOut:
      m_trace.Write("res is over time!\n");
      m_step.subState = 0;
      break;
    case Awaited::Nothing: break;
  }
}

// Steps 1 to 4: the versions of the panel, master, roll and yaw.
void StepMachine::VersionPhase() {
  const Step current = m_step.value;
  const VersionStep& step = VersionStepOf(current);
  const auto awaited = SendThenAwait(step.sendText, kVersionReplyWait, step.receiveLabel);
  if (!awaited) return;
  switch (*awaited) {
    case Awaited::Reply:
      if (OrderVerReqReply(step.unit).Matches(Reply())) {
        if (step.versionSlot >= 0) {
          // A short report leaves the missing bytes 0, never "no application".
          auto& version = m_versions[static_cast<std::size_t>(step.versionSlot)];
          version.fill(0);
          const auto reply = Reply();
          for (std::size_t i = 0; i < kVersionBytes && kVersionOffset + i < reply.size(); ++i)
            version[i] = reply[kVersionOffset + i];
          m_step.versions[static_cast<std::size_t>(step.versionSlot)] = version;
        }
        m_trace.Write(step.acceptedText);
        GoTo(step.next);
      } else {
        if (current == Step::PanelVersion) m_trace.Write("ORDER_VER_REQ_BOARD_RES res is ng!\n");
        m_step.subState = 0;
      }
      break;
    case Awaited::TimedOut:
      if (current == Step::PanelVersion) m_trace.Write("res is over time!\n");
      m_step.subState = 0;
      break;
    case Awaited::Nothing: break;
  }
}

// Step 5: the target into its boot loader.
void StepMachine::BootloaderPhase() {
  // After the first round the current request is ORDER_MODE_REQ: the unit is
  // asked again, not restarted again.
  if (!SendSettleAsk("Send ORDER_BOOTLOADER\n", kBootloaderRestart, m_prepared.modeReq, "Send ORDER_MODE_REQ\n"))
    return;
  // No time-out of its own: only the run's limit ends this wait.
  const std::int64_t passStart = Now();
  if (!Receive()) {
    IdleAfterSilence(passStart, std::nullopt);
    return;
  }
  const auto reply = Reply();
  if (m_prepared.modeReqReply.Matches(reply)) {
    if (reply.size() > kModeByte && reply[kModeByte] == kUnitBootloaderMode)
      GoTo(Step::FirmwareInfo);
    else
      m_step.subState = 0;
  } else if (UnaddressedBootloaderReport().Matches(reply)) {
    m_step.subState = 0;
  }
}

// Step 6: the firmware geometry.
void StepMachine::FirmwareInfoPhase() {
  const auto awaited = SendThenAwait("send order ORDER_FIRMWARE_INFO!\n", kFirmwareInfoReplyWait);
  if (!awaited) return;
  switch (*awaited) {
    case Awaited::Reply: {
      const ExpectedReply& expected = m_prepared.firmwareInfoReply;
      if (expected.Matches(Reply()) && expected.Result(Reply()) == 0) {
        m_trace.Write("res ok!\n");
        GoTo(Step::Erase);
      } else {
        m_trace.Write("res ng!\n");
        m_step.subState = 0;
      }
      break;
    }
    case Awaited::TimedOut: m_step.subState = 0; break;
    case Awaited::Nothing: break;
  }
}

// Step 7: erase.
void StepMachine::ErasePhase() {
  if (Phase() == 0) {
    SendAndArm("send order ORDER_ERASE !\n", 1);
    m_clock.Sleep(kEraseDuration);
    return;
  }
  const ExpectedReply& expected = m_prepared.eraseRes;
  switch (Await(kEraseReplyWait)) {
    case Awaited::Reply:
      if (m_trace.On()) {
        m_trace.Write("ORDER_ERASE_RES:");
        m_trace.Write(FormatHex(expected.lead.View()));
        m_trace.Write("\n");
      }
      if (!expected.Matches(Reply())) break;  // not for us: keep awaiting
      if (expected.Result(Reply()) == 0) {
        m_trace.Write("rx ok !\n");
        GoTo(Step::FirstPage);
      } else {
        // A refusal, or a reply too short to say: erase again a few times.
        m_trace.Write("rx ng !\n");
        ++m_step.retries;
        if (m_step.retries <= kMaxEraseResends) m_step.subState = 0;
      }
      break;
    case Awaited::TimedOut: m_step.subState = 0; break;
    case Awaited::Nothing: break;
  }
}

// Step 13: back to the application.
PassEnd StepMachine::RestartPhase() {
  // The run-state request goes out, but its answer is not awaited.
  if (!SendSettleAsk("ORDER_NORMAL\n", kApplicationRestart, m_prepared.runStateReq, "Send ORDER_MODE_REQ\n"))
    return PassEnd::Continue;
  m_trace.Write("update ok !\n");
  m_port.SendProgress(PROGRESS_SET_POS, m_step.currentPage + 5);
  m_step.value = Step::PanelUpdateMode;
  m_step.entered = false;
  m_step.subState = 0;
  m_device.busy = false;
  m_port.PostLog(LOG_UPGRADE_DONE);
  return PassEnd::Done;
}

}  // namespace upgrade_detail

bool RunUpgradeSequence(DeviceContext& device, DialogPort& port, const FirmwareImage& image,
                        const PreparedUpgrade& prepared, UpgradeStep& step) {
  return upgrade_detail::StepMachine(device, port, image, prepared, step).Run();
}

}  // namespace varlo
