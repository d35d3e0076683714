// Steps 9 to 11 of the upgrade: per page, announce it with its CRC, send its
// 64 chunks and repair whatever the unit reports missing, have it written.
#include <algorithm>

#include "upgrade/step_machine.h"

namespace varlo::upgrade_detail {

namespace {
constexpr Millis kPageInfoReplyWait{200};
constexpr Millis kBlockReplyWait{200};
constexpr Millis kWriteReplyWait{100};
// The unit needs this much time to take in one repaired chunk.
constexpr Millis kRepairChunkSpacing{20};
// Step 10 gives up on a unit that keeps answering with something else.
constexpr unsigned kMaxBlockRetries = 30;

constexpr std::size_t kPageRecordBytes = 8;
constexpr std::size_t kPageIndexOffset = 4;

std::uint16_t BigEndian16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}
}  // namespace

// Step 9: announce the page and its CRC.
void StepMachine::PageInfoPhase() {
  const auto awaited = SendThenAwait("send order ORDER_PAGE_INFO !\n", kPageInfoReplyWait);
  if (!awaited) return;
  switch (*awaited) {
    case Awaited::Reply: {
      const auto reply = Reply();
      if (reply.size() < kPageRecordBytes) {
        ++m_step.retries;
        m_step.subState = 0;
        break;
      }
      const ExpectedReply echo = OrderPageInfoEcho(m_prepared.pageRecords[m_step.currentPage]);
      if (m_trace.On()) {
        m_trace.Write("ORDER_PAGE_INFO_t \n");
        m_trace.Write(FormatHex(echo.lead.View()));
        m_trace.Write("\n");
      }
      if (!echo.Matches(reply)) {
        ++m_step.retries;
        m_step.subState = 0;
      } else if (BigEndian16(reply, kPageIndexOffset) == m_step.currentPage) {
        m_trace.Write("rx ok %s \n");
        GoTo(Step::BlockData);
      }
      break;
    }
    case Awaited::TimedOut:
      ++m_step.retries;
      m_step.subState = 0;
      break;
    case Awaited::Nothing: break;
  }
}

// Step 10: the chunks of the page, then the unit's bitmap of what arrived.
PassEnd StepMachine::BlockDataPhase() {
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

  switch (m_step.subState) {
    case 0: {
      DrainReports(m_channel);
      const auto page = m_step.currentPage;
      for (std::uint32_t i = 0; i < kChunksPerPage; ++i)
        SendPacket(m_channel, OrderBlockData(m_prepared.target, static_cast<std::uint8_t>(i),
                                             m_image.Chunk(page, i)).Packet());
      m_step.subState = 1;
      m_step.stepClock = Now();
      return PassEnd::Continue;
    }
    case 1:
      m_trace.Write("wait ORDER_BLOCK_DATA_RES\n");
      switch (Await(kBlockReplyWait)) {
        case Awaited::Reply:
          if (isBlockReply(Reply())) {
            HandleBlockReply(false);
            break;
          }
          // The whole page goes again.
          ++m_step.retries;
          m_step.subState = 0;
          if (m_step.retries > kMaxBlockRetries) return PassEnd::Failed;
          break;
        case Awaited::TimedOut:
          m_step.subState = 2;
          m_step.stepClock = Now();
          askState("SendData ORDER_STATE_ERQ\n");
          break;
        case Awaited::Nothing: break;
      }
      return PassEnd::Continue;
    default: {
      const std::int64_t passStart = Now();
      if (Receive()) {
        if (isBlockReply(Reply())) {
          HandleBlockReply(true);
        } else {
          m_step.stepClock = Now();
          m_trace.Write("flash fail\n");
          askState("Send ORDER_STATE_REQ\n");
        }
        return PassEnd::Continue;
      }
      IdleAfterSilence(passStart, kBlockReplyWait);
      if (Elapsed(kBlockReplyWait)) {
        m_trace.Write("over time \n");
        m_step.stepClock = Now();
        askState("Send ORDER_START_REQ\n");
      }
      return PassEnd::Continue;
    }
  }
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
  const std::string_view sentText = askedByStateRequest ? "Send BIN DATA\n" : "\n";
  for (std::uint32_t w = 0; w < kChunksPerPage; ++w) {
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
void StepMachine::WritePhase() {
  const ExpectedReply expected = OrderWriteReply(m_prepared.target, static_cast<std::uint16_t>(m_step.currentPage));
  // After a stray reply in phase 2 the current request is ORDER_STATE_REQ.
  const auto awaited = SendThenAwait("Send ORDER_WRITE\n", kWriteReplyWait);
  if (!awaited) return;
  switch (*awaited) {
    case Awaited::Reply:
      if (expected.Matches(Reply())) {
        if (expected.Result(Reply()) == 0) {
          ++m_step.currentPage;
          GoTo(m_step.currentPage < m_prepared.pageCount ? Step::PageInfo : Step::CrcCheck);
        }
        // A refusal is not answered by a new write: the unit gets time.
      } else if (m_step.subState == 2) {
        m_step.subState = 0;
      }
      break;
    case Awaited::TimedOut:
      m_trace.Write("over time \n");
      m_step.subState = 2;
      m_step.stepClock = Now();
      SetRequest(m_prepared.stateReq);
      Send("Send ORDER_STATE_REQ\n");
      break;
    case Awaited::Nothing: break;
  }
}

}  // namespace varlo::upgrade_detail
