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

#include "link/device_context.h"
#include "platform/dialog_port.h"
#include "upgrade/firmware_image.h"
#include "upgrade/prepare.h"
#include "upgrade/sequence.h"

namespace varlo::upgrade_detail {

// Tries of every reception: about 1.5 s when the unit says nothing.
inline constexpr int kReplyTries = 10;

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
  StepMachine(DeviceContext& device, DialogPort& port, const FirmwareImage& image,
             const PreparedUpgrade& prepared, UpgradeStep& step);
  bool Run();

private:
  enum class Awaited { Reply, Nothing, TimedOut };

  PassEnd Pass();
  void Enter();

  // The step's phase (m_step.subState), 0 to 2.
  int Phase() const { return m_step.subState; }

  // Steps 0 to 8 and 13 (sequence.cpp).
  void PanelUpdateModePhase();
  void VersionPhase();
  void BootloaderPhase();
  void FirmwareInfoPhase();
  void ErasePhase();
  PassEnd RestartPhase();
  // Steps 9 to 11 (page_transfer.cpp).
  void PageInfoPhase();
  PassEnd BlockDataPhase();
  void HandleBlockReply(bool askedByStateRequest);
  void WritePhase();
  // Step 12 (flash_crc.cpp).
  void CrcCheckPhase();

  // The shapes every step is made of. Each call is one pass of the loop: it
  // does one thing and returns, so the progress goes out between them.
  //
  // Phase 0 sends the current request and starts the step's clock; later
  // phases await the reply for up to `wait`. No value in phase 0.
  std::optional<Awaited> SendThenAwait(std::string_view sendText, Millis wait,
                                       std::string_view label = "ReceiveData:");
  // Phase 0 sends the current request, phase 1 gives the unit `settle` and
  // then asks `question`; true from phase 2 on, when the answer is due.
  bool SendSettleAsk(std::string_view sendText, Millis settle, const Payload& question, std::string_view askText);
  // Sends the current request, moves to `phase` and starts the step's clock.
  void SendAndArm(std::string_view text, int phase);

  // The actions every step is made of.
  void SetRequest(const Payload& payload) { m_request = payload.Packet(); }
  // `tracedPayload`, when given, is traced in place of the current request.
  void Send(std::string_view text, std::span<const std::uint8_t> tracedPayload = {});
  bool Receive(std::string_view label = "ReceiveData:");
  Awaited Await(Millis timeout, std::string_view label = "ReceiveData:");
  // A reception that came back at once without a reply (device gone) must
  // still let time pass: sleeps up to `timeout` past stepClock, or one retry
  // pause when there is none.
  void IdleAfterSilence(std::int64_t passStart, std::optional<Millis> timeout);
  bool Elapsed(Millis limit);
  // A pass that only watches the clock sleeps until the time-out has passed.
  void SleepUntilElapsed(Millis limit);
  void GoTo(Step step);
  std::int64_t Now() { return m_clock.NowMs(); }
  std::span<const std::uint8_t> Reply() const {
    return {m_reply.data(), static_cast<std::size_t>(m_replyLength)};
  }

  DeviceContext& m_device;
  HidDevice& m_channel;
  Clock& m_clock;
  DialogPort& m_port;
  const FirmwareImage& m_image;
  const PreparedUpgrade& m_prepared;
  UpgradeStep& m_step;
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
