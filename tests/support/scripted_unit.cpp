/*
 * Acts as a unit in its bootloader behind a FakeHidBackend: each host write arrives through the
 * device's onWrite callback, and the replies are queued as reads. OnHostReport decodes and records
 * the request, offers it to hook and falls back to Answer. Answer keeps the state of one page at a
 * time: firmware info sizes the flash, page info opens a page, chunks fill the buffer and the
 * bitmap, and a write copies a complete buffer to flash. The mutex guards the recorded requests
 * and times, not the page state or the flash.
 */
#include "support/scripted_unit.h"

#include <algorithm>

namespace varlo::test {

ScriptedUnit::ScriptedUnit(FakeHidBackend& backend, Clock& clock, std::uint8_t target)
    : m_backend(backend), m_clock(clock), m_target(target), m_pageBuffer(kPageSize, 0xFF) {
  // The callback holds this, so the object must stay at its address for as long as the host can
  // write.
  m_backend.Device(kDevicePath).onWrite = [this](const OutputReport& report) { OnHostReport(report); };
}

void ScriptedUnit::Script(std::function<std::vector<Payload>(const Payload& request)> script) {
  // The wrapper always returns a list, so Answer is not used once a script is set; an empty list
  // means the unit stays silent.
  hook = [script = std::move(script)](const Bytes& request) -> std::optional<std::vector<Bytes>> {
    Payload payload;
    for (std::uint8_t b : request) payload.Push(b);
    std::vector<Bytes> replies;
    for (const Payload& reply : script(payload)) replies.emplace_back(reply.View().begin(), reply.View().end());
    return replies;
  };
}

std::vector<Payload> ScriptedUnit::Requests() const {
  std::lock_guard guard(m_mutex);
  return m_requests;
}

std::vector<std::int64_t> ScriptedUnit::Times() const {
  std::lock_guard guard(m_mutex);
  return m_times;
}

std::size_t ScriptedUnit::Count(std::span<const std::uint8_t> prefix) const {
  const auto requests = Requests();
  return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const Payload& r) {
    return r.size >= prefix.size() && std::equal(prefix.begin(), prefix.end(), r.bytes.begin());
  }));
}

void ScriptedUnit::OnHostReport(const OutputReport& report) {
  std::span<const std::uint8_t, kInputDataSize> data(report.data() + 1, kInputDataSize);
  std::array<std::uint8_t, kMaxPayload> payload{};
  int length = 0;
  if (!DecodeFrame(FRAME_COMMAND, data, payload, length)) return;  // the preamble
  const Bytes request(payload.begin(), payload.begin() + length);
  {
    // The lock ends before the hook runs, so a hook may call Requests, Times or Count without a
    // deadlock.
    std::lock_guard guard(m_mutex);
    m_requests.emplace_back();
    for (std::uint8_t b : request) m_requests.back().Push(b);
    m_times.push_back(m_clock.NowMs());
  }
  std::optional<std::vector<Bytes>> replies;
  if (hook) replies = hook(request);
  // No value means the hook leaves the request to Answer, whereas an empty list is a decision not
  // to reply.
  if (!replies) replies = Answer(request);
  for (const Bytes& reply : *replies) {
    ScriptedRead read;
    EncodeFrame(FRAME_REPLY, MakePacket(reply), read.data);
    m_backend.QueueRead(kDevicePath, read);
  }
}

Bytes ScriptedUnit::BlockReply() const {
  Bytes reply{kHostAddress, m_target, kBootPrefix, BOOT_BLOCK_DATA, static_cast<std::uint8_t>(m_page >> 8),
              static_cast<std::uint8_t>(m_page), 0, 0, 0, 0, 0, 0, 0, 0};
  // Bytes 4 and 5 hold the page, high byte first, and bytes 6 to 13 the bitmap of chunks received.
  WriteBitmap(m_bitmap, std::span<std::uint8_t, 8>(reply.data() + 6, 8));
  return reply;
}

std::vector<Bytes> ScriptedUnit::Answer(const Bytes& r) {
  const std::uint8_t T = m_target;
  auto blockReply = [&] { return BlockReply(); };
  auto echo = [&](std::size_t n) {
    Bytes reply(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(std::min(n, r.size())));
    // The request starts with receiver and sender; swapped, they address the reply to the host.
    std::swap(reply[0], reply[1]);
    return reply;
  };

  // The length alone marks a repair chunk, so this test has to come before the header is looked
  // at.
  if (r.size() == kChunkSize) {  // a bare repair chunk fills the lowest gap
    for (std::uint32_t w = 0; w < kChunksPerPage; ++w) {
      // With chunks 0, 1, 2 and 5 present, the chunk goes to slot 3 and the next one to slot 4.
      if ((m_bitmap >> w) & 1U) continue;
      std::copy(r.begin(), r.end(), m_pageBuffer.begin() + w * kChunkSize);
      m_bitmap |= std::uint64_t{1} << w;
      break;
    }
    // Repairs are acknowledged once, when the last gap closes.
    if (m_bitmap == kAllChunks) return {blockReply()};
    return {};
  }
  if (r.size() < 3 || r[1] != kHostAddress) return {};
  const std::uint8_t unit = r[0];
  if (r[2] == kCmdModeRequest && unit == kPanelAddress) return {{kHostAddress, kPanelAddress, kCmdModeReport, 1}};
  if (r[2] == kCmdModeRequest) return {{kHostAddress, unit, kCmdModeReport, kUnitBootloaderMode}};
  if (r[2] == kCmdVersionRequest) {
    Bytes reply{kHostAddress, unit, kCmdVersionReport};
    if (unit == T) reply.insert(reply.end(), version.begin(), version.end());
    else reply.insert(reply.end(), {9, 9, 9, 9, 9, 9});
    return {reply};
  }
  if (r[2] != kBootPrefix || unit != T || r.size() < 4) return {};
  switch (r[3]) {
    case BOOT_FIRMWARE_INFO:
      m_pages = static_cast<std::uint32_t>(r[4] << 8 | r[5]);
      // Filled with 0x00 so that an erase, which writes 0xFF, shows in the contents.
      flash.assign(m_pages * kPageSize, 0x00);
      return {[&] { Bytes e = echo(8); e.push_back(0); return e; }()};
    case BOOT_ERASE:
      std::fill(flash.begin(), flash.end(), 0xFF);
      return {[&] { Bytes e = echo(8); e.push_back(0); return e; }()};
    case BOOT_PAGE_INFO:
      m_page = static_cast<std::uint32_t>(r[4] << 8 | r[5]);
      // The old bytes stay in the buffer, but a write needs a full bitmap, so each one is replaced
      // before it can reach flash.
      m_bitmap = 0;
      m_pageWritten = false;
      return {echo(8)};
    case BOOT_BLOCK_DATA: {
      const std::uint8_t i = r[4];
      std::copy(r.begin() + 5, r.end(), m_pageBuffer.begin() + i * kChunkSize);
      m_bitmap |= std::uint64_t{1} << i;
      // Only the last chunk brings a report, whatever is missing before it. If that chunk is lost
      // the unit stays silent until a state request.
      if (i == kChunksPerPage - 1) return {blockReply()};
      return {};
    }
    case BOOT_STATE_REQ:
      // After a write the state is answered with the write's own reply, so a host that missed it
      // can still learn the result.
      if (m_pageWritten) return {{kHostAddress, T, kBootPrefix, BOOT_WRITE, static_cast<std::uint8_t>(m_page >> 8),
                                  static_cast<std::uint8_t>(m_page), 0}};
      return {blockReply()};
    case BOOT_WRITE: {
      const std::uint32_t page = static_cast<std::uint32_t>(r[4] << 8 | r[5]);
      // A write for another page, an incomplete page or a page beyond the announced count gets no
      // reply and leaves flash unchanged.
      if (page != m_page || m_bitmap != kAllChunks || page >= m_pages) return {};
      std::copy(m_pageBuffer.begin(), m_pageBuffer.end(), flash.begin() + page * kPageSize);
      m_pageWritten = true;
      return {[&] { Bytes e = echo(6); e.push_back(0); return e; }()};
    }
    case BOOT_CRC_CHECK: {
      Bytes reply = echo(r.size());
      bool ok = true;
      // Byte 6 counts the checksums, which follow from byte 7 in pairs: the one for segment 1 is
      // in bytes 9 and 10.
      const std::size_t k = r[6];
      for (std::size_t j = 0; j < k; ++j) {
        const std::size_t start = j * kPagesPerSegment * kPageSize;
        // The last segment is cut at the end of flash, as SegmentCrcsOf cuts it at the end of the
        // image.
        const std::size_t end = std::min(flash.size(), start + kPagesPerSegment * kPageSize);
        // A checksum for a segment beyond the flash fails the whole check.
        if (start >= end) { ok = false; break; }
        const std::uint16_t crc = Crc16(std::span(flash).subspan(start, end - start));  // sent order
        ok = ok && r[7 + 2 * j] == (crc >> 8) && r[8 + 2 * j] == (crc & 0xFF);
      }
      // The result byte is 0 for a match and 1 otherwise, and is left out when the echo already
      // fills the payload.
      if (reply.size() < kMaxPayload) reply.push_back(ok ? 0 : 1);
      return {reply};
    }
    default:
      return {};
  }
}

}  // namespace varlo::test
