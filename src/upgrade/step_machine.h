// The state and actions of one run of the upgrade machine, shared by the
// files that hold its steps (sequence, page transfer, flash check). Not part
// of the subsystem's interface.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "link/linked_device.h"
#include "upgrade/run_events.h"
#include "upgrade/firmware_image.h"
#include "upgrade/prepare.h"
#include "upgrade/sequence.h"

namespace varlo::upgrade_detail {

// Tries of every reception: about 1.5 s when the unit says nothing.
inline constexpr int kReplyTries = 10;

// Whole-run limits: past either the run ends failed.
inline constexpr Millis kRunTimeLimit{600000};
inline constexpr unsigned kMaxCrcFailures = 10;

// Each step's timing and limit, in step order. `wait`: how long a reply is
// awaited before the step's re-send rule applies (none: only the run's time
// limit ends the wait). `settle`: the time the unit is given after the
// step's first send, before it is asked how it went (steps 0, 5, 13) or
// before its reply is awaited (step 7 erases meanwhile). `limit`: see the
// step's re-send rule; 0 where there is none.
struct StepRule {
  Step step;
  std::optional<Millis> wait;
  Millis settle;
  unsigned limit;
};

inline constexpr std::array<StepRule, 14> kStepRules{{
    // Wrong mode or time-out: the mode question again, not the mode change.
    {Step::PanelUpdateMode, Millis{2000}, Millis{200}, 0},
    // Steps 1 to 4, wrong reply or time-out: the version request again.
    {Step::PanelVersion, Millis{500}, Millis{0}, 0},
    {Step::MasterVersion, Millis{500}, Millis{0}, 0},
    {Step::RollVersion, Millis{500}, Millis{0}, 0},
    {Step::YawVersion, Millis{500}, Millis{0}, 0},
    // A mode other than the boot loader's: the mode question again (the
    // restart request is not repeated); nothing else ends the wait.
    {Step::Bootloader, std::nullopt, Millis{500}, 0},
    // Wrong reply or time-out: the geometry again.
    {Step::FirmwareInfo, Millis{200}, Millis{0}, 0},
    // Time-out: erase again. A refusal: erase again at most `limit` times,
    // then keep awaiting. A reply for someone else is ignored.
    {Step::Erase, Millis{500}, Millis{2500}, 3},
    // No request of its own: the page count starts again.
    {Step::FirstPage, std::nullopt, Millis{0}, 0},
    // Wrong or short echo, or time-out: the page record again.
    {Step::PageInfo, Millis{200}, Millis{0}, 0},
    // A stray reply: the whole page again, and past `limit` the run fails.
    // Time-out: the state question, whose bitmap says what to repair.
    {Step::BlockData, Millis{200}, Millis{0}, 30},
    // Time-out: the state question; a stray answer to it: the write again.
    // A refusal gets no new write: the unit is given time.
    {Step::Write, Millis{100}, Millis{0}, 0},
    // Time-out: the check again while it went out fewer than `limit` times;
    // every later empty wait counts as a failed check.
    {Step::CrcCheck, Millis{200}, Millis{0}, 5},
    // The run-state question goes out but its answer is not read.
    {Step::Restart, std::nullopt, Millis{1000}, 0},
}};

constexpr bool RulesInStepOrder() {
  for (std::size_t i = 0; i < kStepRules.size(); ++i)
    if (StepNumber(kStepRules[i].step) != static_cast<int>(i)) return false;
  return true;
}
static_assert(RulesInStepOrder());

constexpr const StepRule& RuleOf(Step step) { return kStepRules[static_cast<std::size_t>(StepNumber(step))]; }

// The debug trace's texts. Debugging tools and the conversation recordings
// match them byte for byte, so they stay as they are, slips of spelling and
// spacing included ("es ok!", "FALSH", "ORDER_STATE_ERQ", "rx ok %s").
namespace trace_text {
inline constexpr std::string_view kStepEntered = "step.value==";
inline constexpr std::string_view kReceived = "ReceiveData:";
// Step 0.
inline constexpr std::string_view kSendSetModeUpdate = "send ORDER_SETMODE_UPDATE \n";
inline constexpr std::string_view kSendModeReqBoard = "send ORDER_MODE_REQ_BOARD \n";
inline constexpr std::string_view kPanelModeOk = "res is ok!\n";
inline constexpr std::string_view kPanelModeNg = "res is ng!\n";
inline constexpr std::string_view kOverTime = "res is over time!\n";  // also step 1
// Steps 1 to 4.
inline constexpr std::string_view kSendVerReqBoard = "send order ORDER_VER_REQ_BOARD!\n";
inline constexpr std::string_view kVerReqBoardOk = "ORDER_VER_REQ_BOARD_RES res is ok!\n";
inline constexpr std::string_view kVerReqBoardNg = "ORDER_VER_REQ_BOARD_RES res is ng!\n";
inline constexpr std::string_view kSendVerReqMaster = "send order ORDER_VER_REQ_MASTER!\n";
inline constexpr std::string_view kReceivedMaster = "ORDER_VER_REQ_MASTER ReceiveData:";
inline constexpr std::string_view kSendVerReqRoll = "send order ORDER_VER_REQ_ROLL!\n";
inline constexpr std::string_view kRollOk = "es ok!\n";
inline constexpr std::string_view kSendVerReqYaw = "send order ORDER_VER_REQ_YAW!\n";
inline constexpr std::string_view kResOk = "res ok!\n";  // steps 2, 4 and 6
// Step 5, and the question of step 13.
inline constexpr std::string_view kSendBootloader = "Send ORDER_BOOTLOADER\n";
inline constexpr std::string_view kSendModeReq = "Send ORDER_MODE_REQ\n";
// Step 6.
inline constexpr std::string_view kSendFirmwareInfo = "send order ORDER_FIRMWARE_INFO!\n";
inline constexpr std::string_view kResNg = "res ng!\n";
// Step 7.
inline constexpr std::string_view kSendErase = "send order ORDER_ERASE !\n";
inline constexpr std::string_view kEraseExpected = "ORDER_ERASE_RES:";
inline constexpr std::string_view kEraseOk = "rx ok !\n";
inline constexpr std::string_view kEraseNg = "rx ng !\n";
// Step 9.
inline constexpr std::string_view kSendPageInfo = "send order ORDER_PAGE_INFO !\n";
inline constexpr std::string_view kPageInfoExpected = "ORDER_PAGE_INFO_t \n";
inline constexpr std::string_view kPageInfoOk = "rx ok %s \n";
// Step 10.
inline constexpr std::string_view kAwaitBlockReply = "wait ORDER_BLOCK_DATA_RES\n";
inline constexpr std::string_view kAskStateAfterSilence = "SendData ORDER_STATE_ERQ\n";
inline constexpr std::string_view kStrayStateAnswer = "flash fail\n";
inline constexpr std::string_view kSendStateReq = "Send ORDER_STATE_REQ\n";  // also step 11
inline constexpr std::string_view kOverTimeShort = "over time \n";          // also step 11
inline constexpr std::string_view kAskStateAgain = "Send ORDER_START_REQ\n";
inline constexpr std::string_view kRepairAfterState = "Send BIN DATA\n";
inline constexpr std::string_view kRepairAfterReply = "\n";
// Step 11.
inline constexpr std::string_view kSendWrite = "Send ORDER_WRITE\n";
// Step 12, and the preparation of its request.
inline constexpr std::string_view kSendCrcCheck = "ORDER_CRC_CHECK\n";
inline constexpr std::string_view kCrcReply = "FALSH CRC \n";
inline constexpr std::string_view kCrcOk = "flash crc ok \n";
inline constexpr std::string_view kCrcFail = "flash crc fail \n";
inline constexpr std::string_view kCrcRequest = "ORDER_CRC_CHECK:";
inline constexpr std::string_view kCrcRequestHead = "ORDER_CRC_CHECK_temp:";
inline constexpr std::string_view kCrcReplyExpected = "ORDER_CRC_CHECK_RES:";
inline constexpr std::string_view kCrcReplyExpectedHead = "ORDER_CRC_CHECK_RES_temp:";
// Step 13.
inline constexpr std::string_view kSendNormal = "ORDER_NORMAL\n";
inline constexpr std::string_view kUpdateOk = "update ok !\n";
}  // namespace trace_text

// The debug trace is written in pieces; a piece that ends in a line feed
// ends the line. Nothing is formatted while no trace sink is installed.
class TraceText {
public:
  explicit TraceText(bool on) : m_on(on) {}
  bool On() const { return m_on; }
  void Write(std::string_view piece);
  void Flush();

private:
  bool m_on;
  std::string m_line;
};

enum class PassEnd { Continue, Done, Failed };

class StepMachine {
public:
  StepMachine(LinkedDevice& device, RunEvents& port, const FirmwareImage& image,
             const PreparedUpgrade& prepared, UpgradeStep& step);
  bool Run();

private:
  enum class Awaited { Reply, Nothing, TimedOut };

  PassEnd Pass();
  // Both ways a run ends: the result logged. True when done.
  bool EndRun(bool done);

  SubState Sub() const { return m_step.subState; }

  // One handler per step, each its entry actions (when `entering`) or one
  // pass of its sub-states. Steps 0 to 8 and 13 in sequence.cpp.
  PassEnd OnPanelUpdateMode(bool entering);
  PassEnd OnVersion(bool entering);  // steps 1 to 4, one row of kVersionSteps each
  PassEnd OnBootloader(bool entering);
  PassEnd OnFirmwareInfo(bool entering);
  PassEnd OnErase(bool entering);
  PassEnd OnFirstPage(bool entering);
  PassEnd OnRestart(bool entering);
  // Steps 9 to 11 (page_transfer.cpp).
  PassEnd OnPageInfo(bool entering);
  PassEnd OnBlockData(bool entering);
  void HandleBlockReply(bool askedByStateRequest);
  PassEnd OnWrite(bool entering);
  // Step 12 (flash_crc.cpp).
  PassEnd OnCrcCheck(bool entering);

  // The shapes every step is made of. Each call is one pass of the loop: it
  // does one thing and returns, so the progress goes out between them.
  //
  // Send: sends the current request and starts the step's clock; Await:
  // awaits the reply for up to `wait`. No value after a send.
  std::optional<Awaited> SendThenAwait(std::string_view sendText, Millis wait,
                                       std::string_view label = trace_text::kReceived);
  // Send: sends the current request; Settle: gives the unit `settle`, then
  // asks `question`; true in AskedState, when the answer is due.
  bool SendSettleAsk(std::string_view sendText, Millis settle, const Payload& question, std::string_view askText);
  // Sends the current request, moves to `next` and starts the step's clock.
  void SendAndArm(std::string_view text, SubState next);

  // The actions every step is made of.
  void SetRequest(const Payload& payload) { m_request = payload.Packet(); }
  // `tracedPayload`, when given, is traced in place of the current request.
  void Send(std::string_view text, std::span<const std::uint8_t> tracedPayload = {});
  bool Receive(std::string_view label = trace_text::kReceived);
  Awaited Await(Millis timeout, std::string_view label = trace_text::kReceived);
  // A reception that came back at once without a reply (device gone) must
  // still let time pass: sleeps up to `timeout` past stepClock, or one retry
  // pause when there is none.
  void IdleAfterSilence(std::int64_t passStart, std::optional<Millis> timeout);
  bool Elapsed(Millis limit);
  // A pass that only watches the clock sleeps until the time-out has passed.
  void SleepUntilElapsed(Millis limit);
  // Sleeps `pause`, cut short when the run's device has gone: the erase's
  // settle is longer than the second in which such a run must end.
  void PauseWhileDeviceStays(Millis pause);
  void GoTo(Step step);
  // The step the sequence is in, published for the trace and told to the
  // events as a phase when the phase changes.
  void SetStep(Step step);
  void TellPhase();
  std::int64_t Now() { return m_clock.NowMs(); }
  std::span<const std::uint8_t> Reply() const {
    return {m_reply.data(), static_cast<std::size_t>(m_replyLength)};
  }

  LinkedDevice& m_device;
  HidDevice& m_channel;
  Clock& m_clock;
  RunEvents& m_port;
  const FirmwareImage& m_image;
  const PreparedUpgrade& m_prepared;
  UpgradeStep& m_step;
  std::optional<UpgradePhase> m_toldPhase;  // the phase the events last heard
  TraceText m_trace;

  CommandPacket m_request{};
  std::array<std::uint8_t, kMaxPayload> m_reply{};
  int m_replyLength = 0;
  std::int64_t m_startClock = 0;
  std::uint8_t m_crcFailures = 0;
  // Kept by steps 2 to 4: master, roll, yaw.
  std::array<std::array<std::uint8_t, 6>, 3> m_versions{};
};

}  // namespace varlo::upgrade_detail
