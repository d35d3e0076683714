/*
 * Plays the device's side of a recording against a live host. HandleHostReport compares each
 * incoming message with the host event at m_next; a match goes to Consume, which moves m_next on
 * and queues the device reports recorded after it in m_pending. WaitForReply and TakeReadyReply
 * hand those out from the front once their time has come. m_mutex guards the queue, the position
 * and the report, and the private helpers take no lock themselves, so their caller must hold it.
 * After construction and after each Consume, m_next stands on a host event or at the end.
 */
#include "emulator/replay_device.h"

#include <algorithm>
#include <cstdio>

#include "platform/json_escape.h"
#include "protocol/recording/report_names.h"

namespace varlo {

using recording::EventKind;

namespace {

constexpr std::size_t kBytesPerRow = 16;

// Always returns 48 characters, three for each of 16 cells; cells past the end of the bytes are
// blank, so the column to the right stays aligned.
std::string HexRow(std::span<const std::uint8_t> bytes, std::size_t from) {
  std::string row;
  for (std::size_t i = from; i < from + kBytesPerRow; ++i) {
    char cell[4];
    if (i < bytes.size())
      std::snprintf(cell, sizeof cell, "%02x ", bytes[i]);
    else
      std::snprintf(cell, sizeof cell, "   ");
    row += cell;
  }
  return row;
}

std::string SideBySide(std::span<const std::uint8_t> expected, std::span<const std::uint8_t> received) {
  // The nine characters before "expected" match the width of the offset column below, and the
  // padding fills that word up to the 48 characters of a HexRow.
  std::string text = "  byte   expected" + std::string(3 * kBytesPerRow - 8, ' ') + "  received\n";
  const std::size_t size = std::max(expected.size(), received.size());
  for (std::size_t row = 0; row < size; row += kBytesPerRow) {
    bool differs = false;
    // A byte that only one side has counts as a difference: with 64 bytes expected and 60
    // received, the row at 48 gets the star.
    for (std::size_t i = row; i < row + kBytesPerRow && i < size; ++i)
      differs |= i >= expected.size() || i >= received.size() || expected[i] != received[i];
    char offset[32];
    std::snprintf(offset, sizeof offset, "  %4zu %s ", row, differs ? "*" : " ");
    std::string line = offset + HexRow(expected, row) + "  " + HexRow(received, row);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  // Stops at the end of the shorter side, so a message that is a plain prefix of the other reports
  // its own length as the first difference.
  const auto first = std::mismatch(expected.begin(), expected.end(), received.begin(), received.end());
  const std::size_t at = static_cast<std::size_t>(first.first - expected.begin());
  text += "  first difference at byte " + std::to_string(at) + "\n";
  return text;
}

}  // namespace

const char* ReplayOutcomeWord(ReplayReport::Outcome outcome) {
  switch (outcome) {
    case ReplayReport::Outcome::Following: return "following";
    case ReplayReport::Outcome::Complete: return "complete";
    case ReplayReport::Outcome::Mismatch: return "mismatch";
    case ReplayReport::Outcome::RecordingEnded: return "recording-ended";
  }
  return "following";
}

std::string ReplayReportText(const ReplayReport& r) {
  std::string text;
  const std::string counted = std::to_string(r.hostReportsMatched) + " of " + std::to_string(r.hostReportsRecorded) +
                              " recorded host reports matched";
  switch (r.outcome) {
    case ReplayReport::Outcome::Mismatch:
      text = "replay: host report " + std::to_string(r.mismatchIndex) + " (recording line " +
             std::to_string(r.mismatchLine) + ") differs from the recording; the replay ended there\n";
      text += "  expected: " + (r.expected.empty() ? std::string("nothing more") : recording::DescribeHostReport(r.expected)) + "\n";
      text += "  received: " + recording::DescribeHostReport(r.received) + "\n";
      if (!r.expected.empty()) text += SideBySide(r.expected, r.received);
      if (!r.before.empty()) {
        text += "  before it:\n";
        for (const std::string& line : r.before) text += "    " + line + "\n";
      }
      text += "  " + counted + "\n";
      break;
    case ReplayReport::Outcome::RecordingEnded:
      text = "replay: the recording ended after " + std::to_string(r.hostReportsMatched) +
             " host reports; the device went silent and the host sent " + std::to_string(r.hostReportsAfterEnd) +
             " more\n";
      break;
    case ReplayReport::Outcome::Complete:
      text = "replay: the host followed the whole recording (" + counted + ")\n";
      break;
    case ReplayReport::Outcome::Following:
      text = "replay: the host stopped inside the recording (" + counted + ")\n";
      break;
  }
  if (r.cutOff) text += "  the recording's last line was cut off; it was replayed up to the line before\n";
  if (r.relaxed)
    text += "  relaxed: " + std::to_string(r.repeatsLetThrough) + " host repeats let through, " +
            std::to_string(r.recordedRepeatsSkipped) + " recorded repeats skipped\n";
  return text;
}

std::string ReplayReportJson(const ReplayReport& r) {
  std::string json = "{\"replay\":{\"outcome\":\"" + std::string(ReplayOutcomeWord(r.outcome)) + "\"";
  // Writes its comma first, which works because the outcome is already in the object.
  const auto number = [&json](const char* key, std::size_t value) {
    json += ",\"" + std::string(key) + "\":" + std::to_string(value);
  };
  number("hostReportsRecorded", r.hostReportsRecorded);
  number("hostReportsMatched", r.hostReportsMatched);
  number("repeatsLetThrough", r.repeatsLetThrough);
  number("recordedRepeatsSkipped", r.recordedRepeatsSkipped);
  number("hostReportsAfterEnd", r.hostReportsAfterEnd);
  if (r.outcome == ReplayReport::Outcome::Mismatch) {
    number("mismatchIndex", r.mismatchIndex);
    number("mismatchLine", r.mismatchLine);
  }
  json += ",\"relaxed\":" + std::string(r.relaxed ? "true" : "false");
  json += ",\"cutOff\":" + std::string(r.cutOff ? "true" : "false");
  json += ",\"text\":\"" + JsonEscape(ReplayReportText(r)) + "\"}}\n";
  return json;
}

// Leading device reports are all due now, whatever times they were recorded at, and a DeviceGone
// before the first host report is passed over. A recording without host reports stays Following
// until the host sends something.
ReplayDevice::ReplayDevice(Clock& clock, recording::Recording recording, ReplayOptions options)
    : m_clock(clock), m_recording(std::move(recording)), m_options(std::move(options)) {
  m_report.relaxed = m_options.relaxed;
  m_report.cutOff = m_recording.cutOff;
  m_report.hostReportsRecorded = m_recording.hostReports;
  // What the device sent before the host's first report goes out at once.
  std::lock_guard guard(m_mutex);
  const std::int64_t now = m_clock.NowMs();
  while (m_next < m_recording.events.size() && m_recording.events[m_next].kind != EventKind::Host) {
    const auto& event = m_recording.events[m_next++];
    if (event.kind == EventKind::Device) {
      InputData data{};
      std::copy(event.bytes.begin(), event.bytes.end(), data.begin());
      m_pending.push_back({now, data});
    }
  }
}

// Returns the number of events when there are too few host events. For device, host, device, host
// from 0, n = 0 gives 1, n = 1 gives 3 and n = 2 gives 4.
std::size_t ReplayDevice::HostEventAt(std::size_t from, std::size_t n) const {
  for (std::size_t i = from; i < m_recording.events.size(); ++i) {
    if (m_recording.events[i].kind != EventKind::Host) continue;
    if (n == 0) return i;
    --n;
  }
  return m_recording.events.size();
}

void ReplayDevice::Remember(std::string line) {
  m_context.push_back(std::move(line));
  while (m_context.size() > kReplayContextExchanges) m_context.pop_front();
}

// The index must be that of a host event. Device reports recorded after a DeviceGone are stepped
// over without being queued. A recorded departure does not set m_ended, so a host that connects
// again carries on at the next host event.
bool ReplayDevice::Consume(std::size_t index) {
  const auto& host = m_recording.events[index];
  ++m_report.hostReportsMatched;
  Remember("host   #" + std::to_string(m_report.hostReportsMatched) + " " + recording::DescribeHostReport(host.bytes));
  m_recent.emplace_back(host.bytes.begin(), host.bytes.end());
  while (m_recent.size() > kReplayRecentHostReports) m_recent.pop_front();

  const std::int64_t now = m_clock.NowMs();
  bool gone = false;
  m_next = index + 1;
  while (m_next < m_recording.events.size() && m_recording.events[m_next].kind != EventKind::Host) {
    const auto& event = m_recording.events[m_next++];
    if (event.kind == EventKind::DeviceGone) {
      gone = true;
    } else if (event.kind == EventKind::Device && !gone) {
      InputData data{};
      std::copy(event.bytes.begin(), event.bytes.end(), data.begin());
      // Replies keep their order even where the recording's times tie.
      std::int64_t readyAt = now + (event.ms - host.ms);
      // Times count from the host report: recorded at 1000 and answered at 1012, a reply is due at
      // 50012 if the host report comes at 50000. If an earlier reply is still queued for 50020,
      // this one moves to 50020 too, because readers look only at the front.
      if (!m_pending.empty()) readyAt = std::max(readyAt, m_pending.back().readyAtMs);
      m_pending.push_back({readyAt, data});
      Remember("device " + recording::DescribeDeviceReport(event.bytes) + " (+" + std::to_string(event.ms - host.ms) +
               " ms)");
    }
  }
  // Complete is reached on matching the last host report, while its replies may still be waiting
  // in m_pending.
  if (m_next >= m_recording.events.size() && m_report.outcome == ReplayReport::Outcome::Following)
    m_report.outcome = ReplayReport::Outcome::Complete;
  m_replyQueued.notify_all();
  return gone;
}

// Compares whole messages, length included. Only Consume fills m_recent, so repeats let through or
// skipped do not push older reports out.
bool ReplayDevice::IsRecent(std::span<const std::uint8_t> message) const {
  return std::any_of(m_recent.begin(), m_recent.end(), [message](const std::vector<std::uint8_t>& recent) {
    return std::equal(recent.begin(), recent.end(), message.begin(), message.end());
  });
}

// Fills the report before making the text from it, and returns that text so the caller can pass it
// on after unlocking. With 5 reports matched, the mismatch is number 6.
std::string ReplayDevice::EndMismatch(std::size_t index, std::span<const std::uint8_t> message) {
  m_report.outcome = ReplayReport::Outcome::Mismatch;
  m_report.mismatchIndex = m_report.hostReportsMatched + 1;
  m_report.mismatchLine = m_recording.events[index].line;
  m_report.expected.assign(m_recording.events[index].bytes.begin(), m_recording.events[index].bytes.end());
  m_report.received.assign(message.begin(), message.end());
  m_report.before.assign(m_context.begin(), m_context.end());
  m_ended = true;
  m_pending.clear();
  m_replyQueued.notify_all();
  return ReplayReportText(m_report);
}

ServedDevice::HostReportOutcome ReplayDevice::HandleHostReport(std::span<const std::uint8_t> message) {
  std::string notice;
  HostReportOutcome outcome;
  {
    std::lock_guard guard(m_mutex);
    if (m_ended) return {true};
    const std::size_t expected = HostEventAt(m_next, 0);
    const auto& events = m_recording.events;
    const auto matches = [&](std::size_t i) {
      return std::equal(events[i].bytes.begin(), events[i].bytes.end(), message.begin(), message.end());
    };
    // Comes before the relaxed check, so past the end even a repeat counts as a report after the
    // end. The outcome changes once, which keeps the notice to one.
    if (expected >= events.size()) {
      // Past the end: a device that has nothing more to say.
      if (m_report.outcome != ReplayReport::Outcome::RecordingEnded) {
        m_report.outcome = ReplayReport::Outcome::RecordingEnded;
        notice = "replay: the recording ended after " + std::to_string(m_report.hostReportsMatched) +
                 " host reports; the device is silent from now on";
      }
      ++m_report.hostReportsAfterEnd;
    } else if (matches(expected)) {
      outcome.unplug = Consume(expected);
    } else if (m_options.relaxed && IsRecent(message)) {
      // m_next stays where it is and nothing is queued: a repeat let through gets no reply of its
      // own.
      ++m_report.repeatsLetThrough;
      Remember("host   (repeat let through) " + recording::DescribeHostReport(message));
    } else {
      std::size_t skipTo = events.size();
      std::size_t skipped = 0;
      if (m_options.relaxed) {
        // The recording may hold repeats this host did not make: skip them,
        // but only repeats, and not far.
        for (std::size_t n = 1; n <= kReplayLookAhead; ++n) {
          const std::size_t candidate = HostEventAt(m_next, n);
          if (candidate >= events.size()) break;
          const std::size_t previous = HostEventAt(m_next, n - 1);
          // Each pass checks the report just stepped over, so everything before the candidate is
          // known to be a repeat. If the recording continues A, A, B with A recent and the host
          // sends B, n = 1 finds the second A and n = 2 finds B, with 2 skipped.
          if (!IsRecent(events[previous].bytes)) break;
          if (matches(candidate)) {
            skipTo = candidate;
            skipped = n;
            break;
          }
        }
      }
      if (skipTo < events.size()) {
        // Counted before Consume, which numbers its context line from hostReportsMatched. Device
        // reports recorded between the skipped repeats are never queued.
        m_report.recordedRepeatsSkipped += skipped;
        m_report.hostReportsMatched += skipped;
        outcome.unplug = Consume(skipTo);
      } else {
        notice = EndMismatch(expected, message);
        outcome.unplug = true;
      }
    }
  }
  // Called after the lock is released, so the callback may call Report, which takes the same
  // mutex.
  if (!notice.empty() && m_options.notice) m_options.notice(notice);
  return outcome;
}

// Checks stop first, then a due reply, then the deadline, so a reply due exactly at the deadline
// is still delivered. Each wake-up goes through all three again, since the queue may have changed.
// stop runs with m_mutex held and must not call back into this device's locking methods.
ServedDevice::WaitOutcome ReplayDevice::WaitForReply(std::int64_t deadlineMs, const std::function<bool()>& stop,
                                                     InputData& reply) {
  std::unique_lock lock(m_mutex);
  for (;;) {
    if (stop && stop()) return WaitOutcome::Stopped;
    const std::int64_t now = m_clock.NowMs();
    if (!m_pending.empty() && m_pending.front().readyAtMs <= now) {
      reply = m_pending.front().data;
      m_pending.pop_front();
      return WaitOutcome::Reply;
    }
    if (now >= deadlineMs) return WaitOutcome::TimedOut;
    std::int64_t until = deadlineMs;
    if (!m_pending.empty()) until = std::min(until, m_pending.front().readyAtMs);
    m_clock.WaitUntil(lock, m_replyQueued, until);
  }
}

// Taking the lock keeps the notification from falling between a waiter's stop check and its sleep,
// where it would be lost.
void ReplayDevice::Wake() {
  std::lock_guard guard(m_mutex);
  m_replyQueued.notify_all();
}

// The time may already have passed; ServeDeadlines turns that into a wait of 0.
std::optional<std::int64_t> ReplayDevice::NextReplyAt() const {
  std::lock_guard guard(m_mutex);
  if (m_pending.empty()) return std::nullopt;
  return m_pending.front().readyAtMs;
}

// Never blocks and takes one reply at a time; when it returns false, reply is untouched.
bool ReplayDevice::TakeReadyReply(InputData& reply) {
  std::lock_guard guard(m_mutex);
  if (m_pending.empty() || m_pending.front().readyAtMs > m_clock.NowMs()) return false;
  reply = m_pending.front().data;
  m_pending.pop_front();
  return true;
}

// m_next does not move back, so dropped replies are not sent later and the replay goes on from the
// same host event.
void ReplayDevice::DropPendingReplies() {
  std::lock_guard guard(m_mutex);
  m_pending.clear();
  m_replyQueued.notify_all();
}

// Goes back to 0 when a further host report turns Complete into RecordingEnded; ServeDeadlines
// remembers having seen it in m_exitPlanned.
std::uint64_t ReplayDevice::UpgradesCompleted() const {
  std::lock_guard guard(m_mutex);
  return m_report.outcome == ReplayReport::Outcome::Complete ? 1 : 0;
}

ReplayReport ReplayDevice::Report() const {
  std::lock_guard guard(m_mutex);
  return m_report;
}

}  // namespace varlo
