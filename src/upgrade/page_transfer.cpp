// Steps 9 to 11 of the upgrade: per page, announce it with its CRC, send its
// 64 chunks and repair whatever the unit reports missing, have it written.
#include <algorithm>

#include "upgrade/step_machine.h"

namespace varlo::upgrade_detail {

namespace {
// The unit needs this much time to take in one repaired chunk.
constexpr Millis kRepairChunkSpacing{20};

constexpr std::size_t kPageRecordBytes = 8;
constexpr std::size_t kPageIndexOffset = 4;

std::uint16_t BigEndian16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}
}  // namespace

// Step 9: announce the page and its CRC.
PassEnd StepMachine::OnPageInfo(bool entering) {
  if (entering) {
    SetRequest(m_prepared.pageRecords[m_step.currentPage]);
    m_step.retries = 0;
    return PassEnd::Continue;
  }
  const auto awaited = SendThenAwait(trace_text::kSendPageInfo, *RuleOf(Step::PageInfo).wait);
  if (!awaited) return PassEnd::Continue;
  switch (*awaited) {
    case Awaited::Reply: {
      const auto reply = Reply();
      if (reply.size() < kPageRecordBytes) {
        ++m_step.retries;
        m_step.subState = SubState::Send;
        break;
      }
      const ExpectedReply echo = OrderPageInfoEcho(m_prepared.pageRecords[m_step.currentPage]);
      if (m_trace.On()) {
        m_trace.Write(trace_text::kPageInfoExpected);
        m_trace.Write(FormatHex(echo.lead.View()));
        m_trace.Write("\n");
      }
      if (!echo.Matches(reply)) {
        ++m_step.retries;
        m_step.subState = SubState::Send;
      } else if (BigEndian16(reply, kPageIndexOffset) == m_step.currentPage) {
        m_trace.Write(trace_text::kPageInfoOk);
        GoTo(Step::BlockData);
      }
      break;
    }
    case Awaited::TimedOut:
      ++m_step.retries;
      m_step.subState = SubState::Send;
      break;
    case Awaited::Nothing: break;
  }
  return PassEnd::Continue;
}

// Step 10: the chunks of the page, then the unit's bitmap of what arrived.
PassEnd StepMachine::OnBlockData(bool entering) {
  const StepRule& rule = RuleOf(Step::BlockData);
  if (entering) {
    m_step.retries = 0;
    return PassEnd::Continue;
  }
  const ExpectedReply& header = m_prepared.blockDataResHeader;
  // A header too short to hold page and bitmap is no block reply: its
  // missing bytes must not read as chunks that arrived.
  const auto isBlockReply = [&](std::span<const std::uint8_t> reply) {
    return header.Matches(reply) && reply.size() >= kBlockDataResLength;
  };
  const auto askState = [&](std::string_view text) {
    SetRequest(m_prepared.stateReq);
    Send(text);
    ++m_step.retries;
  };

  switch (Sub()) {
    case SubState::Send: {
      DrainReports(m_channel);
      const auto page = m_step.currentPage;
      for (std::uint32_t i = 0; i < kChunksPerPage; ++i)
        SendPacket(m_channel, OrderBlockData(m_prepared.target, static_cast<std::uint8_t>(i),
                                             m_image.Chunk(page, i)).Packet());
      m_step.subState = SubState::Await;
      m_step.stepClock = Now();
      return PassEnd::Continue;
    }
    case SubState::Settle:  // not one of this step's states
    case SubState::Await:
      m_trace.Write(trace_text::kAwaitBlockReply);
      switch (Await(*rule.wait)) {
        case Awaited::Reply:
          if (isBlockReply(Reply())) {
            HandleBlockReply(false);
            break;
          }
          // The whole page goes again.
          ++m_step.retries;
          m_step.subState = SubState::Send;
          if (m_step.retries > rule.limit) return PassEnd::Failed;
          break;
        case Awaited::TimedOut:
          m_step.subState = SubState::AskedState;
          m_step.stepClock = Now();
          askState(trace_text::kAskStateAfterSilence);
          break;
        case Awaited::Nothing: break;
      }
      return PassEnd::Continue;
    case SubState::AskedState: {
      const std::int64_t passStart = Now();
      if (Receive()) {
        if (isBlockReply(Reply())) {
          HandleBlockReply(true);
        } else {
          m_step.stepClock = Now();
          m_trace.Write(trace_text::kStrayStateAnswer);
          askState(trace_text::kSendStateReq);
        }
        return PassEnd::Continue;
      }
      IdleAfterSilence(passStart, *rule.wait);
      if (Elapsed(*rule.wait)) {
        m_trace.Write(trace_text::kOverTimeShort);
        m_step.stepClock = Now();
        askState(trace_text::kAskStateAgain);
      }
      return PassEnd::Continue;
    }
  }
  return PassEnd::Continue;
}

void StepMachine::HandleBlockReply(bool askedByStateRequest) {
  m_step.stepClock = Now();
  const auto reply = Reply();
  const std::uint16_t page = BigEndian16(reply, kBlockDataResPageOffset);
  const std::uint64_t bitmap =
      ReadBitmap(std::span<const std::uint8_t, 8>(reply.data() + kBlockDataResBitmapOffset, 8));
  if (page != m_step.currentPage) {
    // The unit is on another page: announce this one again from the start.
    GoTo(Step::PageInfo);
    return;
  }
  if (bitmap == kAllChunks) {
    GoTo(Step::Write);
    return;
  }
  const std::string_view sentText = askedByStateRequest ? trace_text::kRepairAfterState : trace_text::kRepairAfterReply;
  for (std::uint32_t w = 0; w < kChunksPerPage; ++w) {
    // A device that has gone takes none of the rest: the run ends after
    // this pass instead of a second later.
    if (m_channel.RunDeviceLost()) break;
    if (((bitmap >> w) & 1U) == 0) {
      DrainReports(m_channel);
      const CommandPacket bare = BareChunk(m_image.Chunk(m_step.currentPage, w)).Packet();
      SendPacket(m_channel, bare);
      if (m_trace.On()) {
        m_trace.Write(FormatHex(std::span(bare.bytes.data(), std::size_t{bare.Length()} + 2)));
        m_trace.Write(sentText);
      }
    }
    // Every slot, sent or not, ends with the pause.
    const std::int64_t pauseStart = Now();
    while (Now() - pauseStart <= kRepairChunkSpacing.count())
      m_clock.Sleep(Millis(pauseStart + kRepairChunkSpacing.count() + 1 - Now()));
  }
  m_step.stepClock = Now();
}

// Step 11: the unit writes the page.
PassEnd StepMachine::OnWrite(bool entering) {
  if (entering) {
    SetRequest(OrderWrite(m_prepared.target, static_cast<std::uint16_t>(m_step.currentPage)));
    m_step.retries = 0;
    return PassEnd::Continue;
  }
  const StepRule& rule = RuleOf(Step::Write);
  const ExpectedReply expected = OrderWriteReply(m_prepared.target, static_cast<std::uint16_t>(m_step.currentPage));
  // After a stray answer to the state question the current request is
  // ORDER_STATE_REQ.
  const auto awaited = SendThenAwait(trace_text::kSendWrite, *rule.wait);
  if (!awaited) return PassEnd::Continue;
  switch (*awaited) {
    case Awaited::Reply:
      if (expected.Matches(Reply())) {
        if (expected.Result(Reply()) == 0) {
          ++m_step.currentPage;
          GoTo(m_step.currentPage < m_prepared.pageCount ? Step::PageInfo : Step::CrcCheck);
        }
        // A refusal is not answered by a new write: the unit gets time.
      } else if (Sub() == SubState::AskedState) {
        m_step.subState = SubState::Send;
      }
      break;
    case Awaited::TimedOut:
      m_trace.Write(trace_text::kOverTimeShort);
      m_step.subState = SubState::AskedState;
      m_step.stepClock = Now();
      SetRequest(m_prepared.stateReq);
      Send(trace_text::kSendStateReq);
      break;
    case Awaited::Nothing: break;
  }
  return PassEnd::Continue;
}

}  // namespace varlo::upgrade_detail
