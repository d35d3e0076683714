// Every host report comes in here: its checks, then the frame or request it carries.
#include "emulator/emulator_state.h"

#include "platform/sha256.h"
#include "protocol/framing.h"
#include "protocol/probe_frames.h"
#include "protocol/request_names.h"

namespace varlo {

using namespace emulator_detail;

// Handles one host report at a single moment: nowMs is read once, and the steps below take their
// times from it.
DeviceEmulator::HostReportOutcome DeviceEmulator::State::Handle(std::span<const std::uint8_t> message) {
  nowMs = clock.NowMs();
  ++hostReports;
  HandleReport(message);
  DeviceEmulator::HostReportOutcome outcome;
  const auto& unplugAfter = options.faults.unplugAfterReports;
  // The report that reaches the limit is still processed, but its replies are cleared with the
  // rest. With a limit of 3, the third report changes the device's state and the host hears
  // nothing back.
  if (!unplugged && unplugAfter && hostReports >= *unplugAfter) {
    unplugged = true;
    faults.unplugged = true;
    replies.clear();
    outcome.unplug = true;
  }
  return outcome;
}

// Sorts a report by trying raw page data first, then the preamble, then frames. Each frame but a
// command is handled directly; a command must follow a preamble and goes on to Packet.
void DeviceEmulator::State::HandleReport(std::span<const std::uint8_t> message) {
  if (message.size() != kOutputReportSize) {
    Violate(ViolationKind::WrongReportSize, std::to_string(message.size()) + " bytes");
    return;
  }
  if (message[0] != 0x00) {
    Violate(ViolationKind::BadReportId, FormatHex(message.first(1)));
    return;
  }
  const std::span<const std::uint8_t, kInputDataSize> data(message.data() + 1, kInputDataSize);
  // A pause longer than the allowed gap gives up the panel page, and the present report is then
  // read as an ordinary one. Without this, a host that lost a raw report would have its next
  // frames swallowed as page data.
  if (rawRemaining > 0 && nowMs - rawLastMs > kRawReportGapMs) {
    Violate(ViolationKind::PanelPageIncomplete,
            "page " + std::to_string(rawPage) + ", " + std::to_string(rawRemaining) + " reports missing");
    rawRemaining = 0;
  }
  // Raw page data may begin with any byte, even 0xBB or AA 55.
  if (rawRemaining > 0) {
    RawData(data);
    return;
  }
  if (data[0] == kPreambleByte) {
    preambleSeen = true;
    Count("PREAMBLE");
    return;
  }
  if (data[0] != kFrameMagic0 || data[1] != kFrameMagic1) {
    preambleSeen = false;
    Violate(ViolationKind::UnframedReport, FormatHex(data.first(8)));
    return;
  }
  // A preamble is good for one frame. It is used up before the sum check, so a damaged frame
  // spends it too and the host must send another with its retry.
  const bool hadPreamble = preambleSeen;
  preambleSeen = false;
  if (ReportSum(data) != StoredReportSum(data)) {
    Violate(ViolationKind::BadSum, "frame type " + FormatHex(data.subspan(2, 1)));
    return;
  }
  switch (data[2]) {
    case FRAME_IDENTITY_QUERY: IdentityQuery(); return;
    case FRAME_PANEL_START: PanelStart(); return;
    case FRAME_PANEL_BLOCK: PanelBlock(data); return;
    case FRAME_COMMAND: break;
    default: Violate(ViolationKind::UnknownFrameType, FormatHex(data.subspan(2, 1))); return;
  }
  std::array<std::uint8_t, kMaxPayload> payload{};
  int length = 0;
  if (!DecodeFrame(FRAME_COMMAND, data, payload, length)) {
    Violate(ViolationKind::BadPacket, FormatHex(data.subspan(3, 4)));
    return;
  }
  // Tested after decoding so that the violation can show the request that came without its
  // preamble.
  if (!hadPreamble) {
    Violate(ViolationKind::MissingPreamble, FormatHex(std::span(payload.data(), static_cast<std::size_t>(length))));
    return;
  }
  Packet(std::span<const std::uint8_t>(payload.data(), static_cast<std::size_t>(length)));
}

void DeviceEmulator::State::IdentityQuery() {
  Count("IDENTITY_QUERY");
  if (!options.answerIdentity) return;
  Send(IdentityReply(options.identity), nowMs + options.timing.reportLatency.count());
}

// Routes a request by its first byte, the unit's address; the second must name the host. The order
// of the checks decides what the record shows, for instance whether a lost request is still
// counted.
void DeviceEmulator::State::Packet(std::span<const std::uint8_t> p) {
  // Bare chunks are the only packets of 16 bytes: no request has that length.
  if (p.size() == kChunkSize) {
    BareChunk(p);
    return;
  }
  if (p.size() < 3 || p[1] != kHostAddress) {
    Violate(ViolationKind::UnknownRequest, FormatHex(p));
    return;
  }
  Unit* unit = Find(p[0]);
  if (!unit) {
    Violate(ViolationKind::UnknownUnit, FormatHex(p));
    return;
  }
  // The units behind the panel are reached only while it is out of normal mode; the panel itself
  // answers in either.
  if (unit != &Panel() && panelMode == 0) {
    Violate(ViolationKind::NotInCommandMode, FormatHex(p));
    return;
  }
  const std::string name(RequestName(p));
  const bool numberedChunk = p.size() >= 4 && p[2] == kBootPrefix && p[3] == BOOT_BLOCK_DATA;
  // A dropped chunk counts as lost on the way: it goes into the fault tally and not into the
  // request counts.
  if (numberedChunk && Draw(options.faults.dropChunk)) {
    ++faults.droppedChunks;
    return;
  }
  Count(name);
  if (options.faults.silentUnits.count(unit->address)) {
    ++faults.silencedRequests;
    return;
  }
  if (nowMs < unit->restartUntilMs) return;  // still restarting: hears nothing
  if (p[2] == kBootPrefix && p.size() >= 4)
    BootCommand(*unit, p);
  else
    PlainCommand(*unit, p);
}

// Answers the requests that work in the application and the boot loader alike. A known code with
// the wrong length breaks out of the switch and is recorded as an unknown request.
void DeviceEmulator::State::PlainCommand(Unit& unit, std::span<const std::uint8_t> p) {
  const bool isPanel = &unit == &Panel();
  switch (p[2]) {
    case kCmdSetMode:
      if (isPanel && p.size() == 4) {
        // No reply is sent, so the host learns the mode only by asking for it. The quirk may put
        // the panel in another mode than the one requested.
        panelMode = options.quirks.panelModeAfterSwitch.value_or(p[3]);
        return;
      }
      break;
    case kCmdModeRequest:
      if (p.size() != 3) break;
      if (isPanel) {
        Payload report{kHostAddress, unit.address, kCmdModeReport, panelMode};
        for (std::size_t i = 0; i < options.quirks.modeReportExtraBytes && report.size < kMaxPayload; ++i)
          report.Push(0x00);
        Reply(unit, report);
      } else
        Reply(unit, {kHostAddress, unit.address, kCmdModeReport,
                     unit.runState == RunState::Bootloader ? kUnitBootloaderMode : kApplicationModeReport});
      return;
    case kCmdVersionRequest: {
      if (p.size() != 3) break;
      Payload reply{kHostAddress, unit.address, kCmdVersionReport};
      for (std::uint8_t b : unit.version) reply.Push(b);
      Reply(unit, reply);
      return;
    }
    default: break;
  }
  Violate(ViolationKind::UnknownRequest, FormatHex(p));
}

// Looks up the hash of the image in flash and takes over the version listed for it. It is called
// when an upgrade completes; an image not listed changes nothing.
void DeviceEmulator::State::TakeImageVersion(Unit& unit) {
  if (options.imageVersions.empty()) return;
  const std::size_t bytes = std::min(unit.imagePages * kPageSize, unit.flash.size());
  const auto known = options.imageVersions.find(Sha256Hex(std::span(unit.flash.data(), bytes)));
  if (known != options.imageVersions.end()) unit.version = known->second;
}

// The first switch holds the commands that the panel and the other units take in either run state.
// The rest are flash commands, refused for the panel, which has its own transfer, and for a unit
// whose application runs.
void DeviceEmulator::State::BootCommand(Unit& unit, std::span<const std::uint8_t> p) {
  const std::uint8_t code = p[3];
  switch (code) {
    case BOOT_BOOTLOADER:
      if (p.size() != 4) break;
      Restart(unit, RunState::Bootloader);
      return;
    case BOOT_NORMAL:
      if (p.size() != 4) break;
      if (unit.runState == RunState::Bootloader) {
        // The panel has no CRC check command, so at least one page stored in an active transfer
        // stands in for it. This must be read before Restart, which clears rawActive.
        const bool panelDone = &unit == &Panel() && rawActive && rawPagesThisTransfer > 0;
        if (unit.verified || panelDone) {
          ++unit.upgradesCompleted;
          TakeImageVersion(unit);
        }
      }
      // Restart keeps this flag, so clearing it here stops a second BOOT_NORMAL from counting the
      // same upgrade again.
      unit.verified = false;
      Restart(unit, options.faults.bootLoaderAfterRestart.count(unit.address) ? RunState::Bootloader
                                                                             : RunState::Application);
      return;
    case BOOT_RUN_STATE: {
      if (p.size() != 4) break;
      constexpr std::uint8_t kNoStateByte = 2;
      const std::uint8_t state =
          options.faults.invalidStateUnits.count(unit.address) ? kNoStateByte : RunStateByte(unit.runState);
      Payload reply{kHostAddress, unit.address, kBootPrefix, BOOT_RUN_STATE, state};
      // The filler bytes count up from 0xA0, so three extra bytes are A0, A1, A2; they stop when
      // the payload is full.
      for (std::size_t i = 0; i < options.quirks.runStateExtraBytes && reply.size < kMaxPayload; ++i)
        reply.Push(static_cast<std::uint8_t>(0xA0 + i));
      Reply(unit, reply);
      return;
    }
    default: break;
  }
  if (code < BOOT_FIRMWARE_INFO || code > BOOT_CRC_CHECK || &unit == &Panel()) {
    Violate(ViolationKind::UnknownRequest, FormatHex(p));
    return;
  }
  if (unit.runState != RunState::Bootloader) {
    Violate(ViolationKind::NotInBootloader, FormatHex(p));
    return;
  }
  switch (code) {
    case BOOT_FIRMWARE_INFO: FirmwareInfo(unit, p); return;
    case BOOT_ERASE: Erase(unit, p); return;
    case BOOT_STATE_REQ: StateRequest(unit, p); return;
    case BOOT_PAGE_INFO: PageInfo(unit, p); return;
    case BOOT_BLOCK_DATA: BlockData(unit, p); return;
    case BOOT_WRITE: Write(unit, p); return;
    case BOOT_CRC_CHECK: CrcCheck(unit, p); return;
    default: return;
  }
}

}  // namespace varlo
