// The replies the device schedules, and the faults they meet on the way out.
#include "emulator/emulator_state.h"

#include "protocol/framing.h"

namespace varlo {

using namespace emulator_detail;

// A probability of 0 takes no number from the generator, so a disabled fault does not shift the
// draws of the others. Dropping 8 bits of a 32-bit number leaves 0 to 16777215, so u stays below 1
// and a probability of 1 hits every time.
bool DeviceEmulator::State::Draw(double probability) {
  if (probability <= 0) return false;
  const double u = static_cast<double>(rng() >> 8) / 16777216.0;
  return u < probability;
}

// With a limit of 3, the first three replies pass and the fourth is the first that may be lost.
// Requests are counted before they are answered, so the reply to the named request can already be
// dropped.
bool DeviceEmulator::State::ReplyLossArmed() const {
  const auto& f = options.faults;
  if (repliesScheduled < f.dropReplyAfterReplies) return false;
  if (!f.dropReplyAfterRequest.empty() && requests.find(f.dropReplyAfterRequest) == requests.end())
    return false;
  return true;
}

// Ready times never decrease along the queue, since readers look only at its front: a reply due at
// 1002 behind one due at 1501 is moved to 1501.
void DeviceEmulator::State::Enqueue(const InputData& data, std::int64_t readyAtMs) {
  readyAtMs = std::max(readyAtMs, lastReadyAtMs);
  lastReadyAtMs = readyAtMs;
  replies.push_back({readyAtMs, data});
  replyQueued.notify_all();
}

void DeviceEmulator::State::Send(InputData data, std::int64_t readyAtMs) {
  if (ReplyLossArmed() && Draw(options.faults.dropReply)) {
    ++faults.droppedReplies;
    ++repliesScheduled;
    return;
  }
  ++repliesScheduled;
  if (Draw(options.faults.corruptSum)) {
    // XOR with a nonzero value changes the byte whatever it was, so the stored sum is sure to be
    // wrong while the payload stays intact.
    data[kSumOffset + 3] ^= 0x5A;
    ++faults.corruptedSums;
  }
  Enqueue(data, readyAtMs);
  if (Draw(options.faults.strayReport)) {
    InputData stray{};
    EncodeFrame(FRAME_REPLY, MakePacket({kHostAddress, kPanelAddress, kStrayCommandCode, 0x00}), stray);
    // Queued directly and not through Send, so a stray report meets no faults itself and does not
    // breed another.
    Enqueue(stray, readyAtMs);
    ++faults.strayReports;
  }
}

// Work starts when the unit is free. An erase of 500 ms taken at 1000 keeps it busy until 1500, so
// a quick request at 1200 is answered at 1501 with 1 ms latency.
std::int64_t DeviceEmulator::State::ReadyAt(const Unit& unit, Millis work) {
  const std::int64_t start = std::max(nowMs, unit.busyUntilMs);
  return start + work.count() + options.timing.reportLatency.count();
}

void DeviceEmulator::State::Reply(Unit& unit, const Payload& payload, Millis work) {
  InputData data{};
  EncodeFrame(FRAME_REPLY, payload.Packet(), data);
  const std::int64_t readyAt = ReadyAt(unit, work);
  unit.busyUntilMs = readyAt - options.timing.reportLatency.count();
  Send(data, readyAt);
}

DeviceEmulator::WaitOutcome DeviceEmulator::WaitForReply(std::int64_t deadlineMs, const std::function<bool()>& stop,
                                                         InputData& reply) {
  State& s = *m_state;
  std::unique_lock lock(s.mutex);
  for (;;) {
    // The callback runs with the mutex held, so it must not call emulator methods that lock it.
    if (stop && stop()) return WaitOutcome::Stopped;
    const std::int64_t now = s.clock.NowMs();
    // Checked before the deadline, so a reply that is ready just as time runs out is still
    // delivered.
    if (!s.replies.empty() && s.replies.front().readyAtMs <= now) {
      reply = s.replies.front().data;
      s.replies.pop_front();
      ++s.repliesSent;
      return WaitOutcome::Reply;
    }
    if (now >= deadlineMs) return WaitOutcome::TimedOut;
    std::int64_t until = deadlineMs;
    if (!s.replies.empty()) until = std::min(until, s.replies.front().readyAtMs);
    s.clock.WaitUntil(lock, s.replyQueued, until);
  }
}

// Set whatever `stop` looks at before calling this. Taking the mutex keeps the notification from
// falling between a waiter's check and its wait.
void DeviceEmulator::Wake() {
  std::lock_guard guard(m_state->mutex);
  m_state->replyQueued.notify_all();
}

std::optional<std::int64_t> DeviceEmulator::NextReplyAt() const {
  std::lock_guard guard(m_state->mutex);
  if (m_state->replies.empty()) return std::nullopt;
  return m_state->replies.front().readyAtMs;
}

bool DeviceEmulator::TakeReadyReply(InputData& reply) {
  State& s = *m_state;
  std::lock_guard guard(s.mutex);
  if (s.replies.empty() || s.replies.front().readyAtMs > s.clock.NowMs()) return false;
  reply = s.replies.front().data;
  s.replies.pop_front();
  ++s.repliesSent;
  return true;
}

// Waiters are woken because the ready time they sleep towards may belong to a reply that is now
// gone.
void DeviceEmulator::DropPendingReplies() {
  std::lock_guard guard(m_state->mutex);
  m_state->replies.clear();
  m_state->replyQueued.notify_all();
}

}  // namespace varlo
