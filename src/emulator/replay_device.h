// A device that answers from a recording: when the host writes the report
// the recording expects next, the device reports recorded after it are sent
// with their recorded spacing. Strict by default: the first host report that
// differs ends the replay (the device drops off the bus) and the report says
// where and how. Relaxed, a host may repeat what it already sent and skip
// repeats the recording holds. At the end of the recording the device goes
// silent.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/served_device.h"
#include "protocol/recording/recording_reader.h"

namespace varlo {

// How many matched host reports a relaxed replay remembers as ones the host
// may send again (a repeated request is its preamble and its frame), and how
// far ahead it looks for a report the host sent without the repeats the
// recording has before it.
inline constexpr std::size_t kReplayRecentHostReports = 4;
inline constexpr std::size_t kReplayLookAhead = 8;
// Exchanges shown before the point where a replay parted from its recording.
inline constexpr std::size_t kReplayContextExchanges = 8;

struct ReplayOptions {
  bool relaxed = false;
  // Told (outside the device's lock) the moment the replay ends or the
  // recording runs out.
  std::function<void(const std::string& line)> notice;
};

struct ReplayReport {
  enum class Outcome {
    Following,       // the host is still in the recording
    Complete,        // the host went through every recorded host report
    Mismatch,        // a host report differed: the replay ended there
    RecordingEnded,  // the host went on past the recording; the device went silent
  };
  Outcome outcome = Outcome::Following;
  bool relaxed = false;
  bool cutOff = false;  // the recording's last line was cut off
  std::size_t hostReportsRecorded = 0;
  std::size_t hostReportsMatched = 0;
  std::size_t repeatsLetThrough = 0;       // host repeats the recording does not hold
  std::size_t recordedRepeatsSkipped = 0;  // recorded repeats the host did not make
  std::size_t hostReportsAfterEnd = 0;
  // Where it parted: the recorded host report's number (1-based) and line.
  std::size_t mismatchIndex = 0;
  std::size_t mismatchLine = 0;
  std::vector<std::uint8_t> expected;
  std::vector<std::uint8_t> received;
  std::vector<std::string> before;  // the last exchanges before it, oldest first
};

// The report in words: one line when all went as recorded; where it parted,
// the two reports side by side with their meaning and what came before.
std::string ReplayReportText(const ReplayReport& report);
const char* ReplayOutcomeWord(ReplayReport::Outcome outcome);
std::string ReplayReportJson(const ReplayReport& report);

class ReplayDevice final : public ServedDevice {
public:
  ReplayDevice(Clock& clock, recording::Recording recording, ReplayOptions options = {});

  Clock& clock() const override { return m_clock; }
  HostReportOutcome HandleHostReport(std::span<const std::uint8_t> message) override;
  WaitOutcome WaitForReply(std::int64_t deadlineMs, const std::function<bool()>& stop, InputData& reply) override;
  void Wake() override;
  std::optional<std::int64_t> NextReplyAt() const override;
  bool TakeReadyReply(InputData& reply) override;
  void DropPendingReplies() override;
  // A replay has nothing of its own to complete: it counts as done once the
  // host went through the whole recording, so a server told to end after an
  // upgrade ends after the replay.
  std::uint64_t UpgradesCompleted() const override;

  ReplayReport Report() const;

private:
  struct Pending {
    std::int64_t readyAtMs;
    InputData data;
  };

  // Index of the n-th host event at or after `from` (n = 0: the first).
  std::size_t HostEventAt(std::size_t from, std::size_t n) const;
  // Takes the host event at `index` as sent now; schedules what follows it.
  // True when the device went away after it in the recording.
  bool Consume(std::size_t index);
  bool IsRecent(std::span<const std::uint8_t> message) const;
  void Remember(std::string line);
  std::string EndMismatch(std::size_t index, std::span<const std::uint8_t> message);

  Clock& m_clock;
  const recording::Recording m_recording;
  const ReplayOptions m_options;

  mutable std::mutex m_mutex;
  std::condition_variable m_replyQueued;
  std::deque<Pending> m_pending;
  std::size_t m_next = 0;  // the next event not yet served
  std::deque<std::vector<std::uint8_t>> m_recent;
  std::deque<std::string> m_context;
  ReplayReport m_report;
  bool m_ended = false;  // parted from the recording: the device is gone
};

}  // namespace varlo
