// The control panel's own boot-loader transfer: start frame, block headers, raw page data.
#include "emulator/emulator_state.h"

#include "protocol/panel_frames.h"

namespace varlo {

using namespace emulator_detail;

// Gate for both panel frames. A silent panel is tallied as a fault, a panel outside its boot
// loader as a violation naming `what`; either way the caller stops and the host gets no answer.
bool DeviceEmulator::State::PanelAnswers(const char* what) {
  Unit& panel = Panel();
  if (options.faults.silentUnits.count(panel.address)) {
    ++faults.silencedRequests;
    return false;
  }
  if (panel.runState != RunState::Bootloader) {
    Violate(ViolationKind::PanelTransferRefused, what);
    return false;
  }
  return true;
}

// Erases the whole panel flash and opens a raw transfer. Without rawActive, PanelBlock refuses its
// headers and BOOT_NORMAL does not count the panel's upgrade.
void DeviceEmulator::State::PanelStart() {
  Count("PANEL_START");
  if (!PanelAnswers("start frame")) return;
  Unit& panel = Panel();
  std::fill(panel.flash.begin(), panel.flash.end(), 0xFF);
  panel.imagePages = 0;
  rawActive = true;
  rawPagesThisTransfer = 0;
  Send(PanelAcknowledgement(FRAME_PANEL_START_ACK), ReadyAt(panel, options.timing.eraseTime));
}

// Announces one page and its byte sum. The header gets no reply; from here on HandleReport passes
// reports to RawData until the page is full or the gap runs out.
void DeviceEmulator::State::PanelBlock(std::span<const std::uint8_t, kInputDataSize> data) {
  Count("PANEL_BLOCK");
  if (!PanelAnswers("block header")) return;
  if (!rawActive) {
    Violate(ViolationKind::PanelTransferRefused, "block header before the start frame");
    return;
  }
  const PanelBlockHeader header = DecodePanelBlockHeader(data);
  rawPage = header.page;
  rawSum = header.pageSum;
  rawRemaining = kRawReportsPerPage;
  rawFill = 0;
  rawLastMs = nowMs;
}

void DeviceEmulator::State::RawData(std::span<const std::uint8_t, kInputDataSize> data) {
  Count("PANEL_RAW_DATA");
  std::copy(data.begin(), data.end(), rawBuffer.begin() + static_cast<std::ptrdiff_t>(rawFill * kInputDataSize));
  ++rawFill;
  rawLastMs = nowMs;
  // Nothing is checked or answered before the last report of the page is in.
  if (--rawRemaining > 0) return;
  Unit& panel = Panel();
  std::uint32_t sum = 0;
  for (std::uint8_t b : rawBuffer) sum += b;
  // A bad page gets no acknowledgement, so the host notices by its timeout. rawRemaining is
  // already 0, so a new header can follow.
  if (sum != rawSum) {
    Violate(ViolationKind::PanelPageSumMismatch, "page " + std::to_string(rawPage));
    return;
  }
  if (rawPage >= panel.Pages()) {
    Violate(ViolationKind::PageOutOfRange, "panel page " + std::to_string(rawPage));
    return;
  }
  std::copy(rawBuffer.begin(), rawBuffer.end(), panel.flash.begin() + static_cast<std::ptrdiff_t>(rawPage * kPageSize));
  ++panel.pagesWritten;
  ++rawPagesThisTransfer;
  panel.imagePages = std::max<std::size_t>(panel.imagePages, rawPage + 1U);
  const std::int64_t readyAt = ReadyAt(panel, options.timing.pageWriteTime);
  // The panel is free once the write ends, and the report's latency comes on top: at 1000 with 5
  // ms of work and 1 ms latency, the reply is ready at 1006 and the panel at 1005.
  panel.busyUntilMs = readyAt - options.timing.reportLatency.count();
  Send(PanelAcknowledgement(FRAME_PANEL_BLOCK_ACK), readyAt);
}

}  // namespace varlo
