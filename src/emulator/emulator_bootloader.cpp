// One unit's boot loader and its flash: the requests of an upgrade and the restarts.
#include "emulator/emulator_state.h"

#include <bit>

#include "protocol/framing.h"

namespace varlo {

using namespace emulator_detail;

// Both boot commands that switch a unit's run state end here. The unit is deaf until
// restartUntilMs: with a restart time of 100 ms, one told at 1000 hears requests again from 1100.
// Half-done page work is forgotten, but flash, imagePages and verified are kept, so a caller that
// wants verified cleared does it itself.
void DeviceEmulator::State::Restart(Unit& unit, RunState state) {
  unit.runState = state;
  unit.restartUntilMs = nowMs + options.timing.restartTime.count();
  unit.pageOpen = false;
  unit.lastOp = LastPageOp::None;
  unit.announcedPages = 0;
  // Bare chunks carry no address and go to transferUnit, so a restarted unit must stop being their
  // target.
  if (transferUnit == &unit) transferUnit = nullptr;
  // A panel restart also leaves command mode, which cuts off the units behind it until the host
  // sets the mode again, and ends a raw page transfer.
  if (&unit == &Panel()) {
    panelMode = 0;
    rawActive = false;
    rawRemaining = 0;
  }
}

// The host announces the image size in pages and its chunk layout, and the reply echoes those four
// bytes plus 0 for accepted or 1 for refused. A refused announcement leaves the earlier page
// counts in place.
void DeviceEmulator::State::FirmwareInfo(Unit& unit, std::span<const std::uint8_t> p) {
  if (p.size() != 8) return Violate(ViolationKind::UnknownRequest, FormatHex(p));
  const std::size_t pages = BigEndian16(&p[4]);
  const bool ok = p[6] == kChunkSize && p[7] == kChunksPerPage && pages >= 1 && pages <= unit.Pages();
  if (!ok) Violate(ViolationKind::PageOutOfRange, "firmware info " + FormatHex(p.subspan(4)));
  if (ok) {
    unit.announcedPages = pages;
    unit.imagePages = pages;
  }
  Payload reply{kHostAddress, unit.address, kBootPrefix, BOOT_FIRMWARE_INFO, p[4], p[5], p[6], p[7]};
  reply.Push(ok ? 0 : 1);
  Reply(unit, reply);
}

// Clears the first `pages` pages of flash to 0xFF and answers only after the erase time. The
// result byte is 0 when erased and 1 when refused, and a refusal leaves flash untouched.
void DeviceEmulator::State::Erase(Unit& unit, std::span<const std::uint8_t> p) {
  if (p.size() != 8) return Violate(ViolationKind::UnknownRequest, FormatHex(p));
  const std::size_t pages = BigEndian16(&p[6]);
  Payload reply{kHostAddress, unit.address, kBootPrefix, BOOT_ERASE, p[4], p[5], p[6], p[7]};
  // Planned refusals come before the range check, so they use up their count even on a request
  // with a bad page number, and that request is then not recorded as a violation.
  if (erasesRefused < options.faults.refuseErase) {
    ++erasesRefused;
    ++faults.refusedErases;
    reply.Push(1);
    Reply(unit, reply);
    return;
  }
  if (pages < 1 || pages > unit.Pages()) {
    Violate(ViolationKind::PageOutOfRange, "erase " + std::to_string(pages) + " pages");
    reply.Push(1);
    Reply(unit, reply);
    return;
  }
  std::fill_n(unit.flash.begin(), pages * kPageSize, 0xFF);
  // The earlier CRC check no longer describes what flash holds, so BOOT_NORMAL must not count an
  // upgrade on the strength of it.
  unit.verified = false;
  unit.pageOpen = false;
  unit.lastOp = LastPageOp::None;
  reply.Push(0);
  Reply(unit, reply, options.timing.eraseTime);
}

// Opens one page for filling: remembers its number and expected CRC, and empties the bitmap and
// the buffer. The chunks that follow collect in pageBuffer, and flash changes only when WritePage
// accepts the page.
void DeviceEmulator::State::PageInfo(Unit& unit, std::span<const std::uint8_t> p) {
  if (p.size() != 8) return Violate(ViolationKind::UnknownRequest, FormatHex(p));
  const std::uint16_t page = BigEndian16(&p[4]);
  if (page >= unit.Pages() || (unit.announcedPages && page >= unit.announcedPages))
    Violate(ViolationKind::PageOutOfRange, "page info " + std::to_string(page));
  // A page beyond the flash is answered with the same echo but stays closed, so its chunks end as
  // StrayChunk. This also keeps the flash offset in WritePage within bounds.
  unit.pageOpen = page < unit.Pages();
  unit.page = page;
  unit.pageCrc = BigEndian16(&p[6]);
  unit.bitmap = 0;
  unit.pageBuffer.fill(0xFF);
  unit.lastOp = LastPageOp::Receiving;
  transferUnit = &unit;
  Reply(unit, {kHostAddress, unit.address, kBootPrefix, BOOT_PAGE_INFO, p[4], p[5], p[6], p[7]});
}

// Puts one chunk in its place in the page buffer and marks it as received. Both callers make sure
// that index is below kChunksPerPage and that bytes holds a whole chunk. Storing an index twice
// overwrites the bytes and leaves the bitmap as it was.
void DeviceEmulator::State::StoreChunk(Unit& unit, std::size_t index, std::span<const std::uint8_t> bytes) {
  std::copy_n(bytes.begin(), kChunkSize, unit.pageBuffer.begin() + static_cast<std::ptrdiff_t>(index * kChunkSize));
  unit.bitmap |= std::uint64_t{1} << index;
}

// Takes a chunk that names its own index in p[4], so chunks may come in any order or twice. It is
// accepted only between PageInfo and the write of that page; after a write, even a failed one, the
// host has to open a page again.
void DeviceEmulator::State::BlockData(Unit& unit, std::span<const std::uint8_t> p) {
  if (p.size() != 5 + kChunkSize || p[4] >= kChunksPerPage)
    return Violate(ViolationKind::UnknownRequest, FormatHex(p));
  if (!unit.pageOpen || unit.lastOp != LastPageOp::Receiving)
    return Violate(ViolationKind::StrayChunk, "chunk " + std::to_string(p[4]) + " without a page");
  // Noted before storing, so that a chunk repeated on a full page does not set off another bitmap,
  // unless it is the last index.
  const bool wasComplete = unit.bitmap == kAllChunks;
  StoreChunk(unit, p[4], p.subspan(5));
  transferUnit = &unit;
  // The last chunk of a pass, or the page filling up, tells the host where it stands.
  if (p[4] == kChunksPerPage - 1 || (!wasComplete && unit.bitmap == kAllChunks)) SendBitmap(unit);
}

void DeviceEmulator::State::BareChunk(std::span<const std::uint8_t> p) {
  if (Draw(options.faults.dropBareChunk)) {
    ++faults.droppedChunks;
    return;
  }
  Count("BARE_CHUNK");
  Unit* unit = transferUnit;
  // A full page has to be turned away here, because counting the ones of a full bitmap would give
  // an index past the last chunk.
  if (!unit || !unit->pageOpen || unit->lastOp != LastPageOp::Receiving || unit->bitmap == kAllChunks) {
    Violate(ViolationKind::StrayChunk, "bare chunk with no missing chunk");
    return;
  }
  if (options.faults.silentUnits.count(unit->address)) {
    ++faults.silencedRequests;
    return;
  }
  // No index travels with it: it fills the lowest chunk still missing.
  const auto index = static_cast<std::size_t>(std::countr_one(unit->bitmap));
  StoreChunk(*unit, index, p);
  if (unit->bitmap == kAllChunks) SendBitmap(*unit);
}

// Reports which chunks of the open page have arrived, as page number plus eight bitmap bytes. The
// wrong-page fault alters the number in this reply only; unit.page stays right, so the transfer
// itself can go on.
void DeviceEmulator::State::SendBitmap(Unit& unit) {
  std::uint16_t page = unit.page;
  if (Draw(options.faults.wrongPageBitmap)) {
    page = static_cast<std::uint16_t>(page + 1);
    ++faults.wrongPageBitmaps;
  }
  Payload reply{kHostAddress, unit.address, kBootPrefix, BOOT_BLOCK_DATA, static_cast<std::uint8_t>(page >> 8),
                static_cast<std::uint8_t>(page)};
  std::array<std::uint8_t, 8> bitmap{};
  WriteBitmap(unit.bitmap, bitmap);
  for (std::uint8_t b : bitmap) reply.Push(b);
  Reply(unit, reply);
}

void DeviceEmulator::State::Write(Unit& unit, std::span<const std::uint8_t> p) {
  if (p.size() != 6) return Violate(ViolationKind::UnknownRequest, FormatHex(p));
  WritePage(unit, BigEndian16(&p[4]));
}

// Moves the filled buffer into flash and answers with 0 for written, 1 for incomplete or refused,
// 2 for a CRC mismatch. Reached from Write and, for a retry, from StateRequest. The order of the
// branches matters: a repeated request is recognised first, and a planned refusal is spent only on
// a complete page.
void DeviceEmulator::State::WritePage(Unit& unit, std::uint16_t page) {
  std::uint8_t result = 0;
  Millis work{0};
  unit.lastWriteRefused = false;
  if (unit.lastOp == LastPageOp::Written && unit.lastWriteResult == 0 && page == unit.page) {
    // Written already: the host asks again because it missed the answer.
  } else if (!unit.pageOpen || page != unit.page || unit.bitmap != kAllChunks) {
    Violate(ViolationKind::IncompleteWrite, "page " + std::to_string(page));
    result = 1;
  } else if (writesRefused < options.faults.refuseWrite) {
    ++writesRefused;
    ++faults.refusedWrites;
    unit.lastWriteRefused = true;
    result = 1;
  } else if (Crc16(unit.pageBuffer) != unit.pageCrc) {
    Violate(ViolationKind::PageCrcMismatch, "page " + std::to_string(page));
    result = 2;
  } else {
    std::copy(unit.pageBuffer.begin(), unit.pageBuffer.end(),
              unit.flash.begin() + static_cast<std::ptrdiff_t>(page * kPageSize));
    ++unit.pagesWritten;
    // The image grows to the highest page written: page 9 makes it at least 10 pages, and a later
    // write of page 4 does not shrink it.
    unit.imagePages = std::max<std::size_t>(unit.imagePages, page + 1U);
    work = options.timing.pageWriteTime;
  }
  unit.lastOp = LastPageOp::Written;
  unit.lastWriteResult = result;
  Reply(unit, {kHostAddress, unit.address, kBootPrefix, BOOT_WRITE, static_cast<std::uint8_t>(page >> 8),
               static_cast<std::uint8_t>(page), result},
        work);
}

// Lets a host that missed an answer find out where the unit stands: the result of the last write,
// or else the bitmap of the open page. With neither, nothing is sent.
void DeviceEmulator::State::StateRequest(Unit& unit, std::span<const std::uint8_t> p) {
  if (p.size() != 4) return Violate(ViolationKind::UnknownRequest, FormatHex(p));
  if (unit.lastOp == LastPageOp::Written) {
    if (unit.lastWriteRefused) {
      // A refused write is tried again when the host asks how it went.
      unit.lastOp = LastPageOp::Receiving;
      WritePage(unit, unit.page);
      return;
    }
    Reply(unit, {kHostAddress, unit.address, kBootPrefix, BOOT_WRITE, static_cast<std::uint8_t>(unit.page >> 8),
                 static_cast<std::uint8_t>(unit.page), unit.lastWriteResult});
    return;
  }
  if (unit.pageOpen) SendBitmap(unit);
}

// Compares the host's CRC of each flash segment with the unit's own and returns the computed
// values. A match is what lets BOOT_NORMAL count the upgrade.
void DeviceEmulator::State::CrcCheck(Unit& unit, std::span<const std::uint8_t> p) {
  if (p.size() < 7 || p.size() != 7 + 2U * p[6]) return Violate(ViolationKind::UnknownRequest, FormatHex(p));
  const std::size_t lastPage = BigEndian16(&p[4]);
  const std::size_t segments = p[6];
  Payload reply{kHostAddress, unit.address, kBootPrefix, BOOT_CRC_CHECK, p[4], p[5], p[6]};
  // The sum rounds up to whole segments: lastPage equal to kPagesPerSegment means one page more
  // than a full segment, hence 2. A request with no segments therefore cannot match.
  bool match = lastPage < unit.Pages() && segments == (lastPage + kPagesPerSegment) / kPagesPerSegment;
  if (lastPage >= unit.Pages()) Violate(ViolationKind::PageOutOfRange, "CRC check to page " + std::to_string(lastPage));
  for (std::size_t j = 0; j < segments; ++j) {
    std::uint16_t crc = 0;
    const std::size_t first = j * kPagesPerSegment;
    // Once match is false, flash is no longer read and the remaining segments are answered with
    // CRC 0. This also keeps a lastPage beyond the flash from being used as an offset.
    if (match && first <= lastPage) {
      // The last segment may be short, so its CRC stops after lastPage.
      const std::size_t end = std::min(first + kPagesPerSegment, lastPage + 1);
      crc = Crc16(std::span<const std::uint8_t>(unit.flash.data() + first * kPageSize, (end - first) * kPageSize));
    }
    const auto hi = static_cast<std::uint8_t>(crc >> 8);
    const auto lo = static_cast<std::uint8_t>(crc);
    if (hi != p[7 + 2 * j] || lo != p[8 + 2 * j]) match = false;
    reply.Push(hi);
    reply.Push(lo);
  }
  // With 23 segments the result byte no longer fits a packet.
  if (reply.size < kMaxPayload) reply.Push(match ? 0 : 1);
  unit.verified = match;
  if (match) unit.imagePages = lastPage + 1;
  Reply(unit, reply);
}

}  // namespace varlo
