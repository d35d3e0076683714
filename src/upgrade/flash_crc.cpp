#include "upgrade/flash_crc.h"

#include <algorithm>
#include <string>

#include "protocol/framing.h"
#include "platform/trace.h"
#include "upgrade/step_machine.h"

namespace varlo {

namespace {
constexpr std::size_t kSegmentBytes = kPagesPerSegment * kPageSize;
// The request and reply lead bytes up to and including k.
constexpr std::size_t kCrcCheckHeadBytes = 7;

std::uint16_t PlainCrc(std::span<const std::uint8_t> bytes) {
  const std::uint16_t exchanged = Crc16(bytes);
  return static_cast<std::uint16_t>((exchanged << 8) | (exchanged >> 8));
}

std::string HexHead(std::span<const std::uint8_t> bytes) {
  return FormatHex(bytes.first(std::min(bytes.size(), kCrcCheckHeadBytes)));
}
}  // namespace

std::vector<std::uint16_t> SegmentCrcs(const FirmwareImage& image) {
  std::vector<std::uint16_t> crcs;
  const std::span<const std::uint8_t> bytes(image.bytes.data(), std::min<std::size_t>(image.size, image.bytes.size()));
  for (std::size_t start = 0; start < bytes.size(); start += kSegmentBytes)
    crcs.push_back(PlainCrc(bytes.subspan(start, std::min(kSegmentBytes, bytes.size() - start))));
  return crcs;
}

FlashCrcCheck PrepareFlashCrcCheck(std::uint8_t target, const FirmwareImage& image) {
  FlashCrcCheck check;
  check.segmentCrcs = SegmentCrcs(image);
  const auto lastPage = static_cast<std::uint16_t>(image.PageCount() == 0 ? 0 : image.PageCount() - 1);
  check.request = OrderCrcCheck(target, lastPage, check.segmentCrcs);
  check.reply = OrderCrcCheckRes(target, lastPage, check.segmentCrcs);

  check.requestBytes = {target, kHostAddress, kBootPrefix, BOOT_CRC_CHECK, static_cast<std::uint8_t>(lastPage >> 8),
                        static_cast<std::uint8_t>(lastPage & 0xFF),
                        static_cast<std::uint8_t>(check.segmentCrcs.size())};
  for (std::uint16_t crc : check.segmentCrcs) {
    check.requestBytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    check.requestBytes.push_back(static_cast<std::uint8_t>(crc >> 8));
  }

  if (TraceEnabled()) {
    // What the unit must echo, even when its result byte could not travel.
    std::vector<std::uint8_t> echo = check.requestBytes;
    std::swap(echo[0], echo[1]);
    using namespace upgrade_detail::trace_text;
    Trace(std::string(kCrcRequest) + FormatHex(check.requestBytes));
    Trace(std::string(kCrcRequestHead) + HexHead(check.requestBytes));
    Trace(std::string(kCrcReplyExpected) + FormatHex(echo));
    Trace(std::string(kCrcReplyExpectedHead) + HexHead(echo));
  }
  return check;
}

}  // namespace varlo

// Step 12 of the upgrade: the unit checks its flash against the segment CRCs.

namespace varlo::upgrade_detail {

PassEnd StepMachine::OnCrcCheck(bool entering) {
  const StepRule& rule = RuleOf(Step::CrcCheck);
  if (entering) {
    if (m_prepared.crcCheck.request) {
      SetRequest(*m_prepared.crcCheck.request);
    } else {
      // Too long for a packet: the empty packet is refused by SendPacket
      // like any oversized one, and the unit stays silent.
      m_request = MakePacket(std::span<const std::uint8_t>{});
    }
    m_step.retries = 0;
    return PassEnd::Continue;
  }
  if (Sub() == SubState::Send) {
    // A check too long for a packet is refused by SendPacket; the trace
    // still shows it whole, with its real length byte.
    Send(trace_text::kSendCrcCheck, m_prepared.crcCheck.request ? std::span<const std::uint8_t>{}
                                                                : std::span(m_prepared.crcCheck.requestBytes));
    m_step.subState = SubState::Await;
    m_step.stepClock = Now();
    return PassEnd::Continue;
  }
  switch (Await(*rule.wait)) {
    case Awaited::Reply: {
      m_trace.Write(trace_text::kCrcReply);
      // No expected reply at all when its result byte could not travel: such
      // a flash can never be confirmed. A reply cut short before its result
      // byte confirms nothing either.
      const auto& expected = m_prepared.crcCheck.reply;
      if (expected && expected->Matches(Reply()) && expected->Result(Reply()) == 0) {
        m_trace.Write(trace_text::kCrcOk);
        GoTo(Step::Restart);
      } else {
        m_trace.Write(trace_text::kCrcFail);
        ++m_crcFailures;
      }
      break;
    }
    case Awaited::TimedOut:
      ++m_step.retries;
      if (m_step.retries < rule.limit) {
        m_step.subState = SubState::Send;
      } else {
        m_trace.Write(trace_text::kCrcFail);
        ++m_crcFailures;
      }
      break;
    case Awaited::Nothing: break;
  }
  return PassEnd::Continue;
}

}  // namespace varlo::upgrade_detail
