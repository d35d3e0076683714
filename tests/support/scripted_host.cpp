/*
 * Plays the host's side of a firmware transfer over a HidDevice, on the calling thread. Send and
 * Receive move single packets, Expect repeats a request until a fitting reply comes, and SendPage
 * and Upgrade are built on these. Upgrade follows a fixed order of update mode, versions,
 * bootloader, page count, erase, pages and segment checksums, and the first exchange that fails
 * ends it with false. PanelTransfer writes its reports directly and waits for an acknowledgement
 * after the start frame and after each page. The helpers at the end make test images and their
 * checksums.
 */
#include "support/scripted_host.h"

#include <random>

namespace varlo::test {

bool ScriptedHost::Send(const Payload& request) { return SendPacket(m_channel, request.Packet()); }

std::optional<Bytes> ScriptedHost::Receive(int tries) {
  std::array<std::uint8_t, kMaxPayload> payload{};
  int length = 0;
  if (!ReceivePacket(m_channel, payload, length, tries)) return std::nullopt;
  return Bytes(payload.begin(), payload.begin() + length);
}

std::optional<Bytes> ScriptedHost::Exchange(const Payload& request, int tries) {
  if (!Send(request)) return std::nullopt;
  return Receive(tries);
}

bool ScriptedHost::Expect(const Payload& request, const ExpectedReply& expected, int tries) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Late replies to an earlier attempt are dropped, so they cannot be taken for the answer to
    // this one.
    DrainReports(m_channel);
    if (!Send(request)) return false;
    // Up to four replies are read per attempt, so an unrelated frame, or one with a non-zero
    // result, does not use up the attempt. Silence ends the reading and the request is sent again.
    for (int i = 0; i < 4; ++i) {
      const auto reply = Receive(tries);
      if (!reply) break;
      if (expected.Matches(*reply) && (!expected.resultIndex || expected.Result(*reply) == 0)) return true;
    }
  }
  return false;
}

bool ScriptedHost::EnterCommandMode() {
  const auto first = Exchange(OrderModeReqBoard());
  if (!first || first->size() != 4 || !OrderModeReqBoardReply().Matches(*first)) return false;
  // A non-zero mode counts as already being in command mode, and no switch is sent.
  if ((*first)[3] != 0) return true;
  Send(OrderSetModeUpdate());
  // The switch is not checked by a reply of its own; after this pause the second question decides.
  m_channel.clock().Sleep(Millis{1000});
  const auto second = Exchange(OrderModeReqBoard());
  return second && *second == Bytes{kHostAddress, kPanelAddress, kCmdModeReport, kPanelUpdateMode};
}

std::optional<std::uint8_t> ScriptedHost::RunState(std::uint8_t unit) {
  const auto reply = Exchange(OrderRunStateReq(unit));
  if (!reply || !OrderRunStateRes(unit).Matches(*reply)) return std::nullopt;
  return (*reply)[4];
}

// The image must hold the whole page, as the spans are taken without a bounds check.
void ScriptedHost::SendChunks(std::uint8_t target, const Bytes& image, std::uint16_t page) {
  for (std::size_t i = 0; i < kChunksPerPage; ++i)
    Send(OrderBlockData(target, static_cast<std::uint8_t>(i),
                        std::span<const std::uint8_t, kChunkSize>(
                            image.data() + page * kPageSize + i * kChunkSize, kChunkSize)));
}

// Each round announces the page, sends all chunks and then works through the unit's reports until
// the bitmap is full and the page is written. Only a report about another page starts a new round.
bool ScriptedHost::SendPage(std::uint8_t target, const Bytes& image, std::uint16_t page) {
  const auto chunk = [&](std::size_t i) {
    return std::span<const std::uint8_t, kChunkSize>(image.data() + page * kPageSize + i * kChunkSize, kChunkSize);
  };
  const Payload record = OrderPageInfo(target, page, PageCrcOf(image, page));
  for (int round = 0; round < attempts; ++round) {
    if (!Expect(record, OrderPageInfoEcho(record))) return false;
    DrainReports(m_channel);
    SendChunks(target, image, page);
    bool resend = false;
    for (int wait = 0; wait < attempts && !resend; ++wait) {
      auto reply = Receive(3);
      if (!reply) {
        // The report on the chunks may have been lost, or not sent because the last chunk was; a
        // state request asks for it again.
        Send(OrderStateReq(target));
        continue;
      }
      if (!OrderBlockDataResHeader(target).Matches(*reply) || reply->size() < kBlockDataResLength) continue;
      // The page number comes high byte first: 0x01, 0x2C is page 300.
      const std::uint16_t reported = static_cast<std::uint16_t>(((*reply)[4] << 8) | (*reply)[5]);
      if (reported != page) {
        ++pagesResent;
        resend = true;
        break;
      }
      const std::uint64_t bitmap = ReadBitmap(std::span<const std::uint8_t, 8>(reply->data() + 6, 8));
      if (bitmap == kAllChunks) {
        if (Expect(OrderWrite(target, page), OrderWriteReply(target, page))) return true;
        // No good answer to the write: ask how it went.
        for (int ask = 0; ask < attempts; ++ask) {
          // Only the write's answer may be missing, so the state is asked for instead of writing
          // the page again.
          const auto state = Exchange(OrderStateReq(target), 3);
          if (state && OrderWriteReply(target, page).Matches(*state) &&
              OrderWriteReply(target, page).Result(*state) == 0)
            return true;
        }
        return false;
      }
      ++bitmapRepairs;
      // Bare chunks carry no index. They go out in ascending order because the unit puts each into
      // its lowest gap: with 3 and 10 missing, chunk 3 must come first.
      for (std::size_t w = 0; w < kChunksPerPage; ++w)
        if (!(bitmap >> w & 1U)) Send(BareChunk(chunk(w)));
    }
    if (!resend) return false;
  }
  return false;
}

bool ScriptedHost::Upgrade(std::uint8_t target, const Bytes& image) {
  // The image has to be a whole number of pages and at least one: a remainder would not be sent,
  // though SegmentCrcsOf would cover it, and the last page index below is pages - 1.
  const auto pages = static_cast<std::uint16_t>(image.size() / kPageSize);
  Send(OrderSetModeUpdate());
  Payload inCommandMode = OrderModeReqBoardReply().lead;
  // With the mode byte added to the expected bytes, a reply that reports another mode does not
  // match, and Expect asks again.
  inCommandMode.Push(kPanelUpdateMode);
  if (!Expect(OrderModeReqBoard(), ExpectedReply{inCommandMode, std::nullopt, false})) return false;
  for (std::uint8_t unit : {kPanelAddress, kMasterAddress, kRollAddress, kYawAddress})
    if (!Expect(OrderVerReq(unit), OrderVerReqReply(unit))) return false;
  Send(OrderBootloader(target));
  m_channel.clock().Sleep(Millis{500});
  const Payload modeReq = OrderModeReq(target);
  Payload inBootloader = OrderModeReqReply(target).lead;
  inBootloader.Push(kUnitBootloaderMode);
  if (!Expect(modeReq, ExpectedReply{inBootloader, std::nullopt, false})) return false;
  if (!Expect(OrderFirmwareInfo(target, pages), OrderFirmwareInfoReply(target, pages))) return false;
  // The erase is given 40 tries per read instead of the default 3.
  if (!Expect(OrderErase(target, pages), OrderEraseRes(target, pages), 40)) return false;
  for (std::uint16_t page = 0; page < pages; ++page)
    if (!SendPage(target, image, page)) return false;
  const auto crcs = SegmentCrcsOf(image);
  const auto request = OrderCrcCheck(target, static_cast<std::uint16_t>(pages - 1), crcs);
  const auto expected = OrderCrcCheckRes(target, static_cast<std::uint16_t>(pages - 1), crcs);
  if (!request || !expected || !Expect(*request, *expected)) return false;
  Send(OrderNormal(target));
  return true;
}

bool ScriptedHost::AwaitPanelAck(std::uint8_t type) {
  InputData data{};
  for (int i = 0; i < 101; ++i) {
    int length = 0;
    if (m_channel.ReadReport(data, length) && length == static_cast<int>(kInputDataSize) &&
        data[0] == kFrameMagic0 && data[1] == kFrameMagic1 && data[2] == type) {
      // The sum is recomputed over a copy; the copy equals the received frame only if that frame's
      // own sum was right.
      std::array<std::uint8_t, kInputDataSize> copy = data;
      StoreReportSum(copy);
      if (copy == data) return true;
    }
    // A length of -1 gives up at once, while other unsuitable reads use up one of the 101 tries.
    if (length == -1) return false;
  }
  return false;
}

bool ScriptedHost::PanelTransfer(const Bytes& image) {
  const std::size_t pages = image.size() / kPageSize;
  if (!m_channel.WriteReport(PreambleReport())) return false;
  OutputReport start{};
  start[1] = kFrameMagic0;
  // The frame starts at index 1, as the first byte of an output report lies outside the data the
  // sum covers.
  start[2] = kFrameMagic1;
  start[3] = FRAME_PANEL_START;
  StoreReportSum(std::span<std::uint8_t, kInputDataSize>(start.data() + 1, kInputDataSize));
  if (!m_channel.WriteReport(start) || !AwaitPanelAck(FRAME_PANEL_START_ACK)) return false;
  for (std::size_t b = 0; b < pages; ++b) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < kPageSize; ++i) sum += image[b * kPageSize + i];
    OutputReport header{};
    header[1] = kFrameMagic0;
    header[2] = kFrameMagic1;
    header[3] = FRAME_PANEL_BLOCK;
    header[4] = static_cast<std::uint8_t>(b);
    // Most significant byte first: a sum of 0x0001FE00 fills header[5] to header[8] with 00 01 FE
    // 00.
    for (int i = 0; i < 4; ++i) header[5 + i] = static_cast<std::uint8_t>(sum >> (24 - 8 * i));
    StoreReportSum(std::span<std::uint8_t, kInputDataSize>(header.data() + 1, kInputDataSize));
    if (!m_channel.WriteReport(header)) return false;
    for (std::size_t r = 0; r < kPageSize / kInputDataSize; ++r) {
      // These reports are page bytes alone, without magic or sum; the sum in the block header is
      // what covers them.
      OutputReport raw{};
      std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(b * kPageSize + r * kInputDataSize), kInputDataSize,
                  raw.begin() + 1);
      if (!m_channel.WriteReport(raw)) return false;
    }
    if (!AwaitPanelAck(FRAME_PANEL_BLOCK_ACK)) return false;
  }
  return SendPacket(m_channel, OrderNormal(kPanelAddress).Packet());
}

Bytes MakeImage(std::size_t pages, std::uint32_t seed) {
  // The standard fixes the sequence of mt19937, so a seed gives the same image on every platform.
  std::mt19937 rng(seed);
  Bytes image(pages * kPageSize);
  for (auto& b : image) b = static_cast<std::uint8_t>(rng());
  return image;
}

namespace {
// Crc16 holds the value with its bytes exchanged; the builders take it plain.
std::uint16_t PlainCrc(std::span<const std::uint8_t> bytes) {
  const std::uint16_t exchanged = Crc16(bytes);
  // For example 0x3412 becomes 0x1234.
  return static_cast<std::uint16_t>((exchanged << 8) | (exchanged >> 8));
}
}  // namespace

std::uint16_t PageCrcOf(const Bytes& image, std::size_t page) {
  return PlainCrc(std::span<const std::uint8_t>(image.data() + page * kPageSize, kPageSize));
}

std::vector<std::uint16_t> SegmentCrcsOf(const Bytes& image) {
  std::vector<std::uint16_t> crcs;
  const std::size_t segmentBytes = kPagesPerSegment * kPageSize;
  // The last segment may be short: an image of two and a half segments gives three values.
  for (std::size_t off = 0; off < image.size(); off += segmentBytes)
    crcs.push_back(PlainCrc(std::span<const std::uint8_t>(image.data() + off, std::min(segmentBytes, image.size() - off))));
  return crcs;
}

}  // namespace varlo::test
