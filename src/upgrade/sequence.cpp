/*
 * Drives one unit's upgrade as a step machine. Run loops over Pass, which calls the current step's
 * handler; between passes Run tells the progress and looks at the time limit, the failed checks
 * and the device. On entry a step prepares itself, usually by setting m_request; later passes send
 * that request and read the answer into m_reply, while subState and stepClock carry the position
 * from one pass to the next. GoTo moves to another step, and both outcomes leave through EndRun,
 * which logs the result.
 */
#include "upgrade/sequence.h"

#include <algorithm>

#include "platform/trace.h"
#include "upgrade/step_machine.h"
#include "upgrade/upgrade_phase.h"

namespace varlo {

namespace upgrade_detail {

namespace {
// The version is bytes 3 to 8 of a version reply.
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
    {kPanelAddress, trace_text::kSendVerReqBoard, trace_text::kVerReqBoardOk, trace_text::kReceived, -1,
     Step::MasterVersion},
    {kMasterAddress, trace_text::kSendVerReqMaster, trace_text::kResOk, trace_text::kReceivedMaster, 0,
     Step::RollVersion},
    {kRollAddress, trace_text::kSendVerReqRoll, trace_text::kRollOk, trace_text::kReceived, 1, Step::YawVersion},
    {kYawAddress, trace_text::kSendVerReqYaw, trace_text::kResOk, trace_text::kReceived, 2, Step::Bootloader},
}};

// The table starts at step 1, so RollVersion (3) gives row 2. The index is not checked: call it
// for steps 1 to 4 only.
const VersionStep& VersionStepOf(Step step) {
  return kVersionSteps[static_cast<std::size_t>(StepNumber(step) - StepNumber(Step::PanelVersion))];
}

// The slots must agree with versionSlot in kVersionSteps, since OnBootloader looks up here what
// OnVersion stored there.
int VersionSlot(std::uint8_t target) {
  switch (target) {
    case kMasterAddress: return 0;
    case kRollAddress: return 1;
    case kYawAddress: return 2;
    default: return -1;
  }
}
}  // namespace

// Pieces collect in m_line until a line feed arrives: "ab\ncd" traces "ab" and keeps "cd" for the
// next piece or for Flush.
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

// Keeps references only, so everything passed in must outlive the machine. Whether to trace is
// read once here; a sink installed during the run is not noticed.
StepMachine::StepMachine(LinkedDevice& device, RunEvents& port, const FirmwareImage& image,
                       const PreparedUpgrade& prepared, UpgradeStep& step)
    : m_device(device),
      m_channel(device.Channel()),
      m_clock(device.Waits()),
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
  if (!prepared) return EndRun(false);

  // Nothing has been told yet, so this always reports a phase, ahead of the first progress.
  TellPhase();
  m_port.Progress(ProgressValue::Range, ProgressRange(pageCount));
  m_port.Progress(ProgressValue::Position, ProgressAtPage(0));
  m_crcFailures = 0;
  m_startClock = Now();
  m_step.currentPage = 0;
  m_step.versions = {};
  SetStep(Step::PanelUpdateMode);
  m_step.entered = false;
  m_step.subState = SubState::Send;

  for (;;) {
    m_port.Progress(ProgressValue::Position, ProgressAtPage(m_step.currentPage));
    const PassEnd end = Pass();
    // Done is looked at first, so a run that finishes just past the time limit still succeeds. The
    // limits are checked between passes only; a pass that is waiting finishes first. The eleventh
    // failed check ends the run, as the comparison is strict.
    if (end == PassEnd::Done) return EndRun(true);
    // A device that went away, or came back as a new instance, ends the run
    // now: nothing it still holds belongs to this run.
    if (end == PassEnd::Failed || Now() - m_startClock > kRunTimeLimit.count() || m_crcFailures > kMaxCrcFailures ||
        m_device.Channel().RunDeviceLost())
      return EndRun(false);
  }
}

bool StepMachine::EndRun(bool done) {
  m_trace.Flush();
  // After success the position goes back to step 0; after a failure it stays at the step where the
  // run stopped.
  if (done) {
    SetStep(Step::PanelUpdateMode);
    m_step.entered = false;
    m_step.subState = SubState::Send;
  }
  m_port.Log(done ? LOG_UPGRADE_DONE : LOG_UPGRADE_FAILED);
  return done;
}

PassEnd StepMachine::Pass() {
  const Step step = m_step.value;
  // Taken before the flag is set, because the handler needs to know which kind of pass this is.
  const bool entering = !m_step.entered;
  if (entering) {
    // A pass that enters a step runs its entry actions and nothing more.
    m_trace.Write(std::string(trace_text::kStepEntered) + std::to_string(StepNumber(step)) + "\n");
    m_step.entered = true;
    m_step.subState = SubState::Send;
  }
  switch (step) {
    case Step::PanelUpdateMode: return OnPanelUpdateMode(entering);
    case Step::PanelVersion: case Step::MasterVersion: case Step::RollVersion: case Step::YawVersion:
      return OnVersion(entering);
    case Step::Bootloader: return OnBootloader(entering);
    case Step::FirmwareInfo: return OnFirmwareInfo(entering);
    case Step::Erase: return OnErase(entering);
    case Step::FirstPage: return OnFirstPage(entering);
    case Step::PageInfo: return OnPageInfo(entering);
    case Step::BlockData: return OnBlockData(entering);
    case Step::Write: return OnWrite(entering);
    case Step::CrcCheck: return OnCrcCheck(entering);
    case Step::Restart: return OnRestart(entering);
  }
  return PassEnd::Continue;
}

// Clearing `entered` makes the next pass an entry pass, which also puts subState back to Send. A
// handler should return after this without touching the new step's state.
void StepMachine::GoTo(Step step) {
  SetStep(step);
  m_step.entered = false;
}

void StepMachine::SetStep(Step step) {
  m_step.value = step;
  TellPhase();
}

void StepMachine::TellPhase() {
  const UpgradePhase phase = PhaseOfStep(m_step.value);
  if (m_toldPhase == phase) return;
  m_toldPhase = phase;
  m_port.Phase(phase);
}

void StepMachine::Send(std::string_view text, std::span<const std::uint8_t> tracedPayload) {
  // Reports still queued belong to an earlier request; left in place, a late one could be taken
  // for the answer to this request.
  DrainReports(m_channel);
  SendPacket(m_channel, m_request);
  if (m_trace.On()) {
    if (tracedPayload.empty()) {
      // The two extra bytes are the start byte and the length byte ahead of the payload, the same
      // pair that `head` rebuilds below.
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
    // Makes Reply() empty, so bytes of an earlier reply cannot be matched again.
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

// The time-out counts from stepClock, not from this call, so several empty passes add up to one
// wait. Any reply, even one the step does not want, restarts that clock.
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
  // If the clock has moved, the reception itself waited and no further pause is needed. Without
  // this check a reception that fails at once would make the loop spin.
  if (Now() != passStart) return;
  std::int64_t pause = kRetryPause.count();
  // Wakes just after the time-out when that comes before a full retry pause. With stepClock 1000,
  // timeout 200 and the time 1150 the rest is 51 ms; once the time-out has passed, the lower bound
  // keeps the sleep at 1 ms.
  if (timeout) pause = std::clamp<std::int64_t>(m_step.stepClock + timeout->count() + 1 - Now(), 1, pause);
  m_clock.Sleep(Millis(pause));
}

// Strictly greater: at exactly `limit` the time has not elapsed, which is why the sleeps add 1 ms.
bool StepMachine::Elapsed(Millis limit) { return Now() - m_step.stepClock > limit.count(); }

void StepMachine::SleepUntilElapsed(Millis limit) {
  while (!Elapsed(limit)) m_clock.Sleep(Millis(m_step.stepClock + limit.count() + 1 - Now()));
}

// Sleeps in slices of at most kRetryPause, so a lost device is noticed within about one slice.
void StepMachine::PauseWhileDeviceStays(Millis pause) {
  const std::int64_t end = Now() + pause.count();
  while (Now() < end && !m_channel.RunDeviceLost())
    m_clock.Sleep(Millis(std::min<std::int64_t>(end - Now(), kRetryPause.count())));
}

void StepMachine::SendAndArm(std::string_view text, SubState next) {
  Send(text);
  m_step.subState = next;
  // Read after the send, so the time the send takes is not counted against the wait.
  m_step.stepClock = Now();
}

std::optional<StepMachine::Awaited> StepMachine::SendThenAwait(std::string_view sendText, Millis wait,
                                                             std::string_view label) {
  if (Sub() == SubState::Send) {
    SendAndArm(sendText, SubState::Await);
    return std::nullopt;
  }
  return Await(wait, label);
}

// Goes through Send, Settle and AskedState over several passes, and returns true only in the last,
// where the caller reads the answer itself.
bool StepMachine::SendSettleAsk(std::string_view sendText, Millis settle, const Payload& question,
                               std::string_view askText) {
  switch (Sub()) {
    case SubState::Send:
      SendAndArm(sendText, SubState::Settle);
      return false;
    case SubState::Await:  // not one of this kind of step's states
    case SubState::Settle:
      if (!Elapsed(settle)) {
        SleepUntilElapsed(settle);
        return false;
      }
      // The question replaces the order as the current request. A caller that later goes back to
      // Send therefore repeats the question; the order goes out again only if the step is entered
      // anew.
      SetRequest(question);
      SendAndArm(askText, SubState::AskedState);
      return false;
    case SubState::AskedState: return true;
  }
  return true;
}

// Step 0: the control panel into update mode.
PassEnd StepMachine::OnPanelUpdateMode(bool entering) {
  const StepRule& rule = RuleOf(Step::PanelUpdateMode);
  if (entering) {
    SetRequest(OrderSetModeUpdate());
    return PassEnd::Continue;
  }
  if (!SendSettleAsk(trace_text::kSendSetModeUpdate, rule.settle, OrderModeReqBoard(), trace_text::kSendModeReqBoard))
    return PassEnd::Continue;
  switch (Await(*rule.wait)) {
    case Awaited::Reply: {
      const ExpectedReply expected = OrderModeReqBoardReply();
      // The mode is read only from a reply that matches; any other reply is treated like a wrong
      // mode.
      if (expected.Matches(Reply()) && expected.Result(Reply()) == kPanelUpdateMode) {
        m_trace.Write(trace_text::kPanelModeOk);
        GoTo(Step::PanelVersion);
      } else {
        // The next send repeats the mode request, not the mode change.
        m_trace.Write(trace_text::kPanelModeNg);
        m_step.subState = SubState::Send;
      }
      break;
    }
    case Awaited::TimedOut:
      m_trace.Write(trace_text::kOverTime);
      m_step.subState = SubState::Send;
      break;
    case Awaited::Nothing: break;
  }
  return PassEnd::Continue;
}

// Steps 1 to 4: the versions of the panel, master, roll and yaw.
PassEnd StepMachine::OnVersion(bool entering) {
  const Step current = m_step.value;
  const VersionStep& step = VersionStepOf(current);
  if (entering) {
    SetRequest(OrderVerReq(step.unit));
    return PassEnd::Continue;
  }
  // Empty right after a send: the reply is looked for from the next pass on.
  const auto awaited = SendThenAwait(step.sendText, *RuleOf(current).wait, step.receiveLabel);
  if (!awaited) return PassEnd::Continue;
  switch (*awaited) {
    case Awaited::Reply:
      if (OrderVerReqReply(step.unit).Matches(Reply())) {
        if (step.versionSlot >= 0) {
          // A short report leaves the missing bytes 0, never "no application".
          auto& version = m_versions[static_cast<std::size_t>(step.versionSlot)];
          version.fill(0);
          const auto reply = Reply();
          // Stops at whichever ends first, the version or the reply: a reply of 7 bytes fills the
          // first four version bytes and leaves the last two 0.
          for (std::size_t i = 0; i < kVersionBytes && kVersionOffset + i < reply.size(); ++i)
            version[i] = reply[kVersionOffset + i];
          // The copy in m_step outlives the machine for reports, while m_versions serves
          // OnBootloader.
          m_step.versions[static_cast<std::size_t>(step.versionSlot)] = version;
        }
        m_trace.Write(step.acceptedText);
        GoTo(step.next);
      } else {
        if (current == Step::PanelVersion) m_trace.Write(trace_text::kVerReqBoardNg);
        // Wrong replies and time-outs are not counted, so a silent unit is asked until the run's
        // own limit ends it.
        m_step.subState = SubState::Send;
      }
      break;
    case Awaited::TimedOut:
      if (current == Step::PanelVersion) m_trace.Write(trace_text::kOverTime);
      m_step.subState = SubState::Send;
      break;
    case Awaited::Nothing: break;
  }
  return PassEnd::Continue;
}

// Step 5: the target into its boot loader.
PassEnd StepMachine::OnBootloader(bool entering) {
  if (entering) {
    // A slot that was never filled holds zeros and cannot equal the all-FF version, so only a
    // version actually read can skip the restart request.
    const int slot = VersionSlot(m_prepared.target);
    if (slot >= 0 && m_versions[static_cast<std::size_t>(slot)] == kNoApplicationVersion)
      GoTo(Step::FirmwareInfo);
    else
      SetRequest(m_prepared.bootloader);
    return PassEnd::Continue;
  }
  // After the first round the current request is ORDER_MODE_REQ: the unit is
  // asked again, not restarted again.
  if (!SendSettleAsk(trace_text::kSendBootloader, RuleOf(Step::Bootloader).settle, m_prepared.modeReq,
                     trace_text::kSendModeReq))
    return PassEnd::Continue;
  // No time-out of its own: only the run's limit ends this wait.
  const std::int64_t passStart = Now();
  if (!Receive()) {
    // `wait` is empty for this step, so an instant failure costs one full retry pause.
    IdleAfterSilence(passStart, RuleOf(Step::Bootloader).wait);
    return PassEnd::Continue;
  }
  const auto reply = Reply();
  if (m_prepared.modeReqReply.Matches(reply)) {
    // The length is checked before byte 3 is read; a matching reply of 3 bytes or fewer leads to a
    // new question.
    if (reply.size() > kModeByte && reply[kModeByte] == kUnitBootloaderMode)
      GoTo(Step::FirmwareInfo);
    else
      m_step.subState = SubState::Send;
  } else if (UnaddressedBootloaderReport().Matches(reply)) {
    // A boot loader report that names no unit does not prove that the target is there, so the unit
    // is asked again. Any other reply is ignored and the step goes on listening.
    m_step.subState = SubState::Send;
  }
  return PassEnd::Continue;
}

// Step 6: the firmware geometry.
PassEnd StepMachine::OnFirmwareInfo(bool entering) {
  if (entering) {
    SetRequest(m_prepared.firmwareInfo);
    return PassEnd::Continue;
  }
  const auto awaited = SendThenAwait(trace_text::kSendFirmwareInfo, *RuleOf(Step::FirmwareInfo).wait);
  if (!awaited) return PassEnd::Continue;
  switch (*awaited) {
    case Awaited::Reply: {
      const ExpectedReply& expected = m_prepared.firmwareInfoReply;
      // Result 0 is acceptance; a reply that does not match is handled as a refusal.
      if (expected.Matches(Reply()) && expected.Result(Reply()) == 0) {
        m_trace.Write(trace_text::kResOk);
        GoTo(Step::Erase);
      } else {
        m_trace.Write(trace_text::kResNg);
        m_step.subState = SubState::Send;
      }
      break;
    }
    case Awaited::TimedOut: m_step.subState = SubState::Send; break;
    case Awaited::Nothing: break;
  }
  return PassEnd::Continue;
}

// Step 7: erase.
PassEnd StepMachine::OnErase(bool entering) {
  const StepRule& rule = RuleOf(Step::Erase);
  if (entering) {
    SetRequest(m_prepared.erase);
    // Counts refusals within this step only; time-outs do not add to it.
    m_step.retries = 0;
    return PassEnd::Continue;
  }
  if (Sub() == SubState::Send) {
    SendAndArm(trace_text::kSendErase, SubState::Await);
    // stepClock was set before this pause. As 2500 ms of settling exceed the 500 ms wait, the
    // first reception after a full pause that stays empty already counts as timed out, and the
    // erase is sent again.
    PauseWhileDeviceStays(rule.settle);
    return PassEnd::Continue;
  }
  const ExpectedReply& expected = m_prepared.eraseRes;
  switch (Await(*rule.wait)) {
    case Awaited::Reply:
      if (m_trace.On()) {
        m_trace.Write(trace_text::kEraseExpected);
        m_trace.Write(FormatHex(expected.lead.View()));
        m_trace.Write("\n");
      }
      // Await has already restarted the clock, so a foreign reply gives the unit a fresh wait.
      if (!expected.Matches(Reply())) break;  // not for us: keep awaiting
      if (expected.Result(Reply()) == 0) {
        m_trace.Write(trace_text::kEraseOk);
        GoTo(Step::FirstPage);
      } else {
        // A refusal, or a reply too short to say: erase again a few times.
        m_trace.Write(trace_text::kEraseNg);
        ++m_step.retries;
        // With a limit of 3, the first three refusals each send the erase again. The fourth stays
        // in Await, where a later time-out still leads to a new erase.
        if (m_step.retries <= rule.limit) m_step.subState = SubState::Send;
      }
      break;
    case Awaited::TimedOut: m_step.subState = SubState::Send; break;
    case Awaited::Nothing: break;
  }
  return PassEnd::Continue;
}

// Step 8: the page transfer starts from the first page.
PassEnd StepMachine::OnFirstPage(bool entering) {
  // The step does its work on entry and leaves at once, so it has no request and no sub-states.
  if (entering) {
    m_step.currentPage = 0;
    GoTo(Step::PageInfo);
  }
  return PassEnd::Continue;
}

// Step 13: back to the application.
PassEnd StepMachine::OnRestart(bool entering) {
  if (entering) {
    SetRequest(m_prepared.normal);
    return PassEnd::Continue;
  }
  // The run-state request goes out, but its answer is not awaited.
  if (!SendSettleAsk(trace_text::kSendNormal, RuleOf(Step::Restart).settle, m_prepared.runStateReq,
                     trace_text::kSendModeReq))
    return PassEnd::Continue;
  // Reached once the run-state question is out. Success rests on the earlier steps, as no answer
  // to the restart is read here.
  m_trace.Write(trace_text::kUpdateOk);
  // Every page is written: the bar reaches the end of its range.
  m_port.Progress(ProgressValue::Position, ProgressRange(m_step.currentPage));
  return PassEnd::Done;
}

}  // namespace upgrade_detail

// The machine lives for this call only; what remains afterwards is in `step`, including the
// versions that were read.
bool RunUpgradeSequence(LinkedDevice& device, RunEvents& port, const FirmwareImage& image,
                        const PreparedUpgrade& prepared, UpgradeStep& step) {
  return upgrade_detail::StepMachine(device, port, image, prepared, step).Run();
}

}  // namespace varlo
