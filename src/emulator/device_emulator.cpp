/*
 * Plays the device side of the upgrade protocol in memory, for a panel and the three units behind
 * it. A host report goes through HandleHostReport into State, which checks it, changes the
 * addressed unit and queues an answer with the time it becomes ready; WaitForReply or
 * TakeReadyReply hands it out once the clock gets there. Input that breaks the protocol is
 * recorded as a violation, often without an answer. Fault options drop, damage or refuse traffic,
 * by count or by a seeded generator. One mutex guards the changing state: DeviceEmulator's methods
 * take it, State's own methods expect it held.
 */
#include "emulator/device_emulator.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>

#include "link/framing.h"
#include "platform/sha256.h"
#include "upgrade/command_set.h"

namespace varlo {

// There is no default case, so a compiler with switch warnings on points out a kind that was added
// without a name. The "?" is reached only by a value outside the enumeration.
std::string_view ViolationName(ViolationKind kind) {
  switch (kind) {
    case ViolationKind::WrongReportSize: return "wrong report size";
    case ViolationKind::BadReportId: return "bad report id";
    case ViolationKind::UnframedReport: return "unframed report";
    case ViolationKind::BadSum: return "bad report sum";
    case ViolationKind::BadPacket: return "bad packet or CRC";
    case ViolationKind::UnknownFrameType: return "unknown frame type";
    case ViolationKind::MissingPreamble: return "command frame without preamble";
    case ViolationKind::UnknownRequest: return "unknown request";
    case ViolationKind::UnknownUnit: return "unknown unit";
    case ViolationKind::NotInCommandMode: return "request behind the panel outside command mode";
    case ViolationKind::NotInBootloader: return "boot-loader request while the application runs";
    case ViolationKind::PageOutOfRange: return "page out of range";
    case ViolationKind::StrayChunk: return "chunk without a page to fill";
    case ViolationKind::IncompleteWrite: return "write of an incomplete page";
    case ViolationKind::PageCrcMismatch: return "page CRC mismatch";
    case ViolationKind::PanelTransferRefused: return "panel transfer outside its boot loader";
    case ViolationKind::PanelPageSumMismatch: return "panel page sum mismatch";
    case ViolationKind::PanelPageIncomplete: return "panel page incomplete";
  }
  return "?";
}

// The pointer leads into this record and is valid only as long as the record is; an address that
// no unit has gives null.
const UnitRecord* EmulatorRecord::Unit(std::uint8_t address) const {
  for (const auto& unit : units)
    if (unit.address == address) return &unit;
  return nullptr;
}

// Uses find because operator[] would insert a zero entry and is not available on a const map.
std::uint64_t EmulatorRecord::Requests(const std::string& name) const {
  const auto it = requests.find(name);
  return it == requests.end() ? 0 : it->second;
}

std::uint64_t EmulatorRecord::Violations(ViolationKind kind) const {
  return static_cast<std::uint64_t>(
      std::count_if(violations.begin(), violations.end(), [kind](const Violation& v) { return v.kind == kind; }));
}

namespace {

constexpr std::size_t kRawReportsPerPage = kPageSize / kInputDataSize;  // 16
// The raw reports of a page come back to back; a host that stops midway has
// given up, and what it sends next is no longer page data.
constexpr std::int64_t kRawReportGapMs = 1000;
constexpr std::uint8_t kApplicationModeReport = 0x00;
// Code of the unsolicited report the stray-report fault sends: one that no
// request of the command set is answered with.
constexpr std::uint8_t kStrayCommandCode = 0x0B;
constexpr std::size_t kIdentityOffset = 3;
constexpr std::size_t kIdentityMax = kSumCoveredBytes - kIdentityOffset - 1;  // keeps a zero before the sum

// Decides what StateRequest answers: the chunk bitmap while Receiving, the last write's result
// once Written. None goes with a closed page and brings no answer.
enum class LastPageOp { None, Receiving, Written };

// One unit's flash, run state and page in transfer. A page is opened by PageInfo, filled by
// StoreChunk and moved to flash by WritePage; Restart and Erase close it.
struct Unit {
  std::uint8_t address = 0;
  std::string name;
  RunState runState = RunState::Application;
  std::array<std::uint8_t, 6> version{};
  // Holds a whole number of pages, with 0xFF for erased bytes.
  std::vector<std::uint8_t> flash;
  std::int64_t restartUntilMs = 0;  // answers nothing before this
  std::int64_t busyUntilMs = 0;     // erase or write in progress

  // 0 means that nothing was announced, and PageInfo then checks a page against the flash size
  // alone.
  std::size_t announcedPages = 0;
  // Length of the image that RecordOf copies out. Every place that sets it has checked the page
  // against Pages() before, so the copy stays inside flash.
  std::size_t imagePages = 0;
  bool verified = false;  // flash matched the host's segment CRCs since the last erase

  bool pageOpen = false;
  std::uint16_t page = 0;
  std::uint16_t pageCrc = 0;  // as Crc16 holds it: wire order, first byte high
  // Bit i is set once chunk i of the open page has arrived; kAllChunks means the page is full.
  std::uint64_t bitmap = 0;
  std::array<std::uint8_t, kPageSize> pageBuffer{};
  LastPageOp lastOp = LastPageOp::None;
  std::uint8_t lastWriteResult = 0;
  bool lastWriteRefused = false;  // a refusal the device retries when asked again

  std::uint64_t pagesWritten = 0;
  std::uint64_t upgradesCompleted = 0;

  std::size_t Pages() const { return flash.size() / kPageSize; }
};

struct PendingReply {
  std::int64_t readyAtMs;
  InputData data;
};

// Reads two bytes, high byte first: 0x01 0x02 gives 0x0102. The caller makes sure that both bytes
// exist.
std::uint16_t BigEndian16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

struct DeviceEmulator::State {
  // The seed is read from the member options, since o has been moved from by then. This needs
  // options to be declared before rng, because members are initialised in the order of their
  // declaration.
  State(Clock& c, EmulatorOptions o) : clock(c), options(std::move(o)), rng(options.faults.seed) {
    const auto setUp = [](Unit& unit, std::uint8_t address, const char* name, const UnitOptions& opts,
                          std::size_t maxBytes) {
      unit.address = address;
      unit.name = name;
      unit.runState = opts.runState;
      unit.version = opts.version;
      // Caps the size and then rounds it down to whole pages, so that page arithmetic never meets
      // a partial page. A size below one page leaves the unit with no pages.
      const std::size_t bytes = std::min(opts.flashSize, maxBytes) / kPageSize * kPageSize;
      unit.flash.assign(bytes, 0xFF);
    };
    setUp(units[0], kPanelAddress, "panel", options.panel, kMaxPanelPages * kPageSize);
    setUp(units[1], kMasterAddress, "master", options.master, kMaxUnitFlash);
    setUp(units[2], kRollAddress, "roll", options.roll, kMaxUnitFlash);
    setUp(units[3], kYawAddress, "yaw", options.yaw, kMaxUnitFlash);
    panelMode = options.panelMode;
  }

  Clock& clock;
  EmulatorOptions options;
  std::mt19937 rng;

  // Mutable because Snapshot locks it through a const State.
  mutable std::mutex mutex;
  std::condition_variable replyQueued;
  std::deque<PendingReply> replies;
  // Ready time of the latest queued reply. Enqueue lets no later reply become ready before it,
  // which keeps the queue in time order.
  std::int64_t lastReadyAtMs = 0;
  // Counts dropped replies as well, unlike repliesSent, which counts only those handed to the
  // host.
  std::uint64_t repliesScheduled = 0;

  std::array<Unit, 4> units;
  std::uint8_t panelMode = 0;
  // Set by a preamble report and used up by the next framed report, whether or not that one turns
  // out valid.
  bool preambleSeen = false;
  Unit* transferUnit = nullptr;  // where bare chunks go
  bool unplugged = false;

  // The panel's own boot-loader transfer.
  bool rawActive = false;
  // While this is above 0, incoming reports are taken as raw page data whatever bytes they begin
  // with.
  std::size_t rawRemaining = 0;
  std::size_t rawFill = 0;
  std::uint8_t rawPage = 0;
  std::uint32_t rawSum = 0;
  std::int64_t rawLastMs = 0;
  std::array<std::uint8_t, kPageSize> rawBuffer{};
  std::uint64_t rawPagesThisTransfer = 0;

  std::uint64_t hostReports = 0;
  std::uint64_t repliesSent = 0;
  std::map<std::string, std::uint64_t> requests;
  std::vector<Violation> violations;
  FaultCounts faults;
  // This count and the next are shared by all units, so a refusal limit of 2 means two refusals in
  // total, not two for each unit.
  int erasesRefused = 0;
  int writesRefused = 0;
  std::int64_t nowMs = 0;  // of the report being handled

  Unit* Find(std::uint8_t address) {
    for (auto& unit : units)
      if (unit.address == address) return &unit;
    return nullptr;
  }
  const Unit* Find(std::uint8_t address) const {
    for (const auto& unit : units)
      if (unit.address == address) return &unit;
    return nullptr;
  }
  // The constructor puts the panel at index 0; comparisons with &Panel() depend on that place.
  Unit& Panel() { return units[0]; }

  // Deterministic across standard libraries, unlike the distributions.
  bool Draw(double probability) {
    // Returns before touching the generator, so a fault that is switched off does not shift the
    // random sequence of the others.
    if (probability <= 0) return false;
    // Keeps 24 of the 32 random bits and divides by 2 to the 24th, which gives a value from 0 up
    // to but not including 1. A probability of 1 therefore hits every time.
    const double u = static_cast<double>(rng() >> 8) / 16777216.0;
    return u < probability;
  }

  void Violate(ViolationKind kind, std::string detail) {
    violations.push_back({kind, std::move(detail), nowMs});
  }

  void Count(const std::string& name) { ++requests[name]; }

  // Reply loss starts only when both conditions hold: enough replies were scheduled, and the named
  // request was seen, if one is named. With dropReplyAfterReplies at 3 the first three replies get
  // through.
  bool ReplyLossArmed() const {
    const auto& f = options.faults;
    if (repliesScheduled < f.dropReplyAfterReplies) return false;
    if (!f.dropReplyAfterRequest.empty() && requests.find(f.dropReplyAfterRequest) == requests.end())
      return false;
    return true;
  }

  void Enqueue(const InputData& data, std::int64_t readyAtMs) {
    // Replies leave in the order they were queued: one due at 40 behind one due at 50 is moved to
    // 50. Readers look only at the front and rely on this.
    readyAtMs = std::max(readyAtMs, lastReadyAtMs);
    lastReadyAtMs = readyAtMs;
    replies.push_back({readyAtMs, data});
    replyQueued.notify_all();
  }

  // Every report the device sends passes here, with the reply faults.
  void Send(InputData data, std::int64_t readyAtMs) {
    // A dropped reply still counts as scheduled, and it brings neither a damaged sum nor a stray
    // report, as the method ends here.
    if (ReplyLossArmed() && Draw(options.faults.dropReply)) {
      ++faults.droppedReplies;
      ++repliesScheduled;
      return;
    }
    ++repliesScheduled;
    if (Draw(options.faults.corruptSum)) {
      // Flips bits in the last byte of the sum. XOR with a non-zero value always changes the byte,
      // so the sum no longer fits the data.
      data[kSumOffset + 3] ^= 0x5A;
      ++faults.corruptedSums;
    }
    Enqueue(data, readyAtMs);
    if (Draw(options.faults.strayReport)) {
      InputData stray{};
      EncodeFrame(FRAME_REPLY, MakePacket({kHostAddress, kPanelAddress, kStrayCommandCode, 0x00}), stray);
      // Queued behind the real reply with the same ready time, so the host reads the stray report
      // second.
      Enqueue(stray, readyAtMs);
      ++faults.strayReports;
    }
  }

  std::int64_t ReadyAt(const Unit& unit, Millis work) {
    // Work starts once the unit has finished what it was doing. At 100, with the unit busy until
    // 130, 20 of work and a latency of 5, the answer is ready at 130 + 20 + 5 = 155.
    const std::int64_t start = std::max(nowMs, unit.busyUntilMs);
    return start + work.count() + options.timing.reportLatency.count();
  }

  void Reply(Unit& unit, const Payload& payload, Millis work = Millis{0}) {
    InputData data{};
    EncodeFrame(FRAME_REPLY, payload.Packet(), data);
    const std::int64_t readyAt = ReadyAt(unit, work);
    // The latency is taken off again because it belongs to the way back, not to the unit's work:
    // an answer ready at 155 with a latency of 5 leaves the unit busy until 150.
    unit.busyUntilMs = readyAt - options.timing.reportLatency.count();
    Send(data, readyAt);
  }

  void SendFrame(std::uint8_t frameType, std::int64_t readyAt) {
    InputData data{};
    data[0] = kFrameMagic0;
    data[1] = kFrameMagic1;
    data[2] = frameType;
    StoreReportSum(data);
    Send(data, readyAt);
  }

  // Ends the page transfer and makes the unit deaf for the restart time. Flash, the verified flag
  // and the counters survive.
  void Restart(Unit& unit, RunState state) {
    unit.runState = state;
    unit.restartUntilMs = nowMs + options.timing.restartTime.count();
    unit.pageOpen = false;
    unit.lastOp = LastPageOp::None;
    unit.announcedPages = 0;
    // Otherwise bare chunks would still be directed to a unit that has forgotten its page.
    if (transferUnit == &unit) transferUnit = nullptr;
    if (&unit == &Panel()) {
      // A panel restart also ends command mode, so the units behind it cannot be reached until the
      // host sets the mode again.
      panelMode = 0;
      rawActive = false;
      rawRemaining = 0;
    }
  }

  // ---------------------------------------------------------------------

  DeviceEmulator::HostReportOutcome Handle(std::span<const std::uint8_t> message) {
    // The clock is read once for each report, so every time and violation that comes from it
    // carries the same moment.
    nowMs = clock.NowMs();
    ++hostReports;
    HandleReport(message);
    DeviceEmulator::HostReportOutcome outcome;
    const auto& unplugAfter = options.faults.unplugAfterReports;
    // The report that reaches the limit is still handled, but its answer is cleared with the rest
    // of the queue. With a limit of 5 the fifth report takes effect and gets no reply. The flag
    // makes the unplug happen once.
    if (!unplugged && unplugAfter && hostReports >= *unplugAfter) {
      unplugged = true;
      faults.unplugged = true;
      replies.clear();
      outcome.unplug = true;
    }
    return outcome;
  }

  void HandleReport(std::span<const std::uint8_t> message) {
    if (message.size() != kOutputReportSize) {
      Violate(ViolationKind::WrongReportSize, std::to_string(message.size()) + " bytes");
      return;
    }
    if (message[0] != 0x00) {
      Violate(ViolationKind::BadReportId, FormatHex(message.first(1)));
      return;
    }
    // message[0] is the report ID, so data[0] is message[1]; the offsets below count from data.
    const std::span<const std::uint8_t, kInputDataSize> data(message.data() + 1, kInputDataSize);
    // After the gap the unfinished page is given up, and the report that revealed it goes on to be
    // handled as an ordinary one.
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
    // Taken and cleared before the checks below, so one preamble serves one frame, and a frame
    // with a bad sum uses it up too.
    const bool hadPreamble = preambleSeen;
    preambleSeen = false;
    // The report's sum stands in its last four bytes, highest byte first.
    const std::uint32_t sent = (std::uint32_t{data[60]} << 24) | (std::uint32_t{data[61]} << 16) |
                               (std::uint32_t{data[62]} << 8) | std::uint32_t{data[63]};
    if (ReportSum(data) != sent) {
      Violate(ViolationKind::BadSum, "frame type " + FormatHex(data.subspan(2, 1)));
      return;
    }
    // Only command frames carry a packet and need a preamble; the identity query and the panel's
    // own frames are complete at this point.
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
    // Tested after decoding, so a damaged packet without a preamble is recorded as BadPacket and
    // not as MissingPreamble.
    if (!hadPreamble) {
      Violate(ViolationKind::MissingPreamble, FormatHex(std::span(payload.data(), static_cast<std::size_t>(length))));
      return;
    }
    Packet(std::span<const std::uint8_t>(payload.data(), static_cast<std::size_t>(length)));
  }

  void IdentityQuery() {
    Count("IDENTITY_QUERY");
    if (!options.answerIdentity) return;
    InputData data{};
    data[0] = kFrameMagic0;
    data[1] = kFrameMagic1;
    data[2] = FRAME_IDENTITY_QUERY;
    // A longer identity is cut off. The rest of the report stays zero, which ends a shorter text.
    const std::size_t n = std::min(options.identity.size(), kIdentityMax);
    std::copy_n(options.identity.begin(), n, data.begin() + kIdentityOffset);
    StoreReportSum(data);
    // Does not go through ReadyAt: the identity is answered without waiting for a busy unit,
    // though Enqueue still keeps it behind earlier replies.
    Send(data, nowMs + options.timing.reportLatency.count());
  }

  // --- the panel's own transfer -----------------------------------------

  bool PanelAnswers(const char* what) {
    Unit& panel = Panel();
    // Silence comes first: a silenced panel counts the request as silenced and records no
    // violation, even outside its boot loader.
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

  void PanelStart() {
    Count("PANEL_START");
    if (!PanelAnswers("start frame")) return;
    Unit& panel = Panel();
    // The start frame erases the whole panel flash, so the image starts again at no pages.
    std::fill(panel.flash.begin(), panel.flash.end(), 0xFF);
    panel.imagePages = 0;
    // Block headers are refused until this is set. A panel restart clears it, and a new start
    // frame is then needed.
    rawActive = true;
    rawPagesThisTransfer = 0;
    SendFrame(FRAME_PANEL_START_ACK, ReadyAt(panel, options.timing.eraseTime));
  }

  void PanelBlock(std::span<const std::uint8_t, kInputDataSize> data) {
    Count("PANEL_BLOCK");
    if (!PanelAnswers("block header")) return;
    if (!rawActive) {
      Violate(ViolationKind::PanelTransferRefused, "block header before the start frame");
      return;
    }
    // The header carries the page number in byte 3 and the page's byte sum in bytes 4 to 7,
    // highest byte first. Neither is checked before all data has arrived, and the header itself
    // gets no answer.
    rawPage = data[3];
    rawSum = (std::uint32_t{data[4]} << 24) | (std::uint32_t{data[5]} << 16) | (std::uint32_t{data[6]} << 8) |
             std::uint32_t{data[7]};
    rawRemaining = kRawReportsPerPage;
    rawFill = 0;
    rawLastMs = nowMs;
  }

  void RawData(std::span<const std::uint8_t, kInputDataSize> data) {
    Count("PANEL_RAW_DATA");
    // PanelBlock sets rawFill to 0 and rawRemaining to 16 together, so rawFill runs from 0 to 15
    // here and the copy stays within the page buffer.
    std::copy(data.begin(), data.end(), rawBuffer.begin() + static_cast<std::ptrdiff_t>(rawFill * kInputDataSize));
    ++rawFill;
    rawLastMs = nowMs;
    if (--rawRemaining > 0) return;
    Unit& panel = Panel();
    std::uint32_t sum = 0;
    for (std::uint8_t b : rawBuffer) sum += b;
    // A wrong sum leaves flash untouched and sends no acknowledgement, so the host learns of it
    // only by the missing answer. The same holds for a page outside the flash.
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
    // BOOT_NORMAL reads this to tell a transfer that wrote at least one page from one that was
    // only started.
    ++rawPagesThisTransfer;
    // Uses the maximum so that rewriting a lower page does not shorten the image: page 4 after
    // page 9 leaves it at 10 pages.
    panel.imagePages = std::max<std::size_t>(panel.imagePages, rawPage + 1U);
    const std::int64_t readyAt = ReadyAt(panel, options.timing.pageWriteTime);
    panel.busyUntilMs = readyAt - options.timing.reportLatency.count();
    SendFrame(FRAME_PANEL_BLOCK_ACK, readyAt);
  }

  // --- command packets ------------------------------------------------

  static std::string RequestName(std::span<const std::uint8_t> p) {
    const std::uint8_t dest = p[0];
    // Plain commands have their code in p[2]; behind kBootPrefix it is in p[3]. The caller has
    // made sure of at least three bytes.
    if (p.size() >= 3 && p[2] != kBootPrefix) {
      switch (p[2]) {
        case kCmdSetMode: return dest == kPanelAddress ? "ORDER_SETMODE_UPDATE" : "ORDER_SETMODE";
        case kCmdModeRequest: return dest == kPanelAddress ? "ORDER_MODE_REQ_BOARD" : "ORDER_MODE_REQ";
        case kCmdVersionRequest:
          switch (dest) {
            case kPanelAddress: return "ORDER_VER_REQ_BOARD";
            case kMasterAddress: return "ORDER_VER_REQ_MASTER";
            case kRollAddress: return "ORDER_VER_REQ_ROLL";
            case kYawAddress: return "ORDER_VER_REQ_YAW";
            default: return "ORDER_VER_REQ";
          }
        default: return "UNKNOWN";
      }
    }
    if (p.size() < 4) return "UNKNOWN";
    switch (p[3]) {
      case BOOT_BOOTLOADER: return "ORDER_BOOTLOADER";
      case BOOT_NORMAL: return "ORDER_NORMAL";
      case BOOT_RUN_STATE: return "ORDER_RUN_STATE_REQ";
      case BOOT_FIRMWARE_INFO: return "ORDER_FIRMWARE_INFO";
      case BOOT_ERASE: return "ORDER_ERASE";
      case BOOT_STATE_REQ: return "ORDER_STATE_REQ";
      case BOOT_PAGE_INFO: return "ORDER_PAGE_INFO";
      case BOOT_BLOCK_DATA: return "ORDER_BLOCK_DATA";
      case BOOT_WRITE: return "ORDER_WRITE";
      case BOOT_CRC_CHECK: return "ORDER_CRC_CHECK";
      default: return "UNKNOWN";
    }
  }

  void Packet(std::span<const std::uint8_t> p) {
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
    // The panel passes requests on only in command mode; mode 0 cuts off every other unit.
    if (unit != &Panel() && panelMode == 0) {
      Violate(ViolationKind::NotInCommandMode, FormatHex(p));
      return;
    }
    const std::string name = RequestName(p);
    const bool numberedChunk = p.size() >= 4 && p[2] == kBootPrefix && p[3] == BOOT_BLOCK_DATA;
    // Dropped before it is counted, so a lost chunk shows up in droppedChunks and not among the
    // requests.
    if (numberedChunk && Draw(options.faults.dropChunk)) {
      ++faults.droppedChunks;
      return;
    }
    // Counted before the silence and restart tests, so the record holds requests that were never
    // answered as well.
    Count(name);
    if (options.faults.silentUnits.count(unit->address)) {
      ++faults.silencedRequests;
      return;
    }
    if (nowMs < unit->restartUntilMs) return;  // still restarting: hears nothing
    // A boot prefix without a code behind it goes to PlainCommand, which knows no such code and
    // records an unknown request.
    if (p[2] == kBootPrefix && p.size() >= 4)
      BootCommand(*unit, p);
    else
      PlainCommand(*unit, p);
  }

  void PlainCommand(Unit& unit, std::span<const std::uint8_t> p) {
    const bool isPanel = &unit == &Panel();
    switch (p[2]) {
      case kCmdSetMode:
        if (isPanel && p.size() == 4) {
          // The quirk replaces the requested mode by a fixed one. The switch has no answer; the
          // host finds out by asking for the mode.
          panelMode = options.quirks.panelModeAfterSwitch.value_or(p[3]);
          return;
        }
        break;
      case kCmdModeRequest:
        if (p.size() != 3) break;
        if (isPanel) {
          Payload report{kHostAddress, unit.address, kCmdModeReport, panelMode};
          // The quirk lengthens the report with zeros, but never beyond the largest payload.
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

  void BootCommand(Unit& unit, std::span<const std::uint8_t> p) {
    const std::uint8_t code = p[3];
    switch (code) {
      case BOOT_BOOTLOADER:
        if (p.size() != 4) break;
        // Not answered, and carried out in either run state. The host has to ask for the run state
        // after the restart.
        Restart(unit, RunState::Bootloader);
        return;
      case BOOT_NORMAL:
        if (p.size() != 4) break;
        if (unit.runState == RunState::Bootloader) {
          // Has to be worked out before Restart, which clears rawActive. The panel has no CRC
          // check, so one page written in this transfer counts as done; the other units need
          // verified.
          const bool panelDone = &unit == &Panel() && rawActive && rawPagesThisTransfer > 0;
          if (unit.verified || panelDone) ++unit.upgradesCompleted;
        }
        // Cleared so that the same check cannot count a second upgrade on the next return from the
        // boot loader.
        unit.verified = false;
        Restart(unit, RunState::Application);
        return;
      case BOOT_RUN_STATE: {
        if (p.size() != 4) break;
        Payload reply{kHostAddress, unit.address, kBootPrefix, BOOT_RUN_STATE,
                      unit.runState == RunState::Bootloader ? kRunStateBootloader : kRunStateApplication};
        for (std::size_t i = 0; i < options.quirks.runStateExtraBytes && reply.size < kMaxPayload; ++i)
          reply.Push(static_cast<std::uint8_t>(0xA0 + i));
        Reply(unit, reply);
        return;
      }
      default: break;
    }
    // The panel takes only the three requests above. Its image travels by panel frames and raw
    // reports, so page commands sent to it are unknown requests.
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

  void FirmwareInfo(Unit& unit, std::span<const std::uint8_t> p) {
    if (p.size() != 8) return Violate(ViolationKind::UnknownRequest, FormatHex(p));
    const std::size_t pages = BigEndian16(&p[4]);
    // Bytes 4 and 5 hold the page count, bytes 6 and 7 the chunk size and the chunks in a page. A
    // mismatch is answered with 1 and leaves an earlier announcement in force.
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

  void Erase(Unit& unit, std::span<const std::uint8_t> p) {
    if (p.size() != 8) return Violate(ViolationKind::UnknownRequest, FormatHex(p));
    const std::size_t pages = BigEndian16(&p[6]);
    Payload reply{kHostAddress, unit.address, kBootPrefix, BOOT_ERASE, p[4], p[5], p[6], p[7]};
    // The refusal is answered at once and leaves flash, the open page and verified as they were.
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
    // Erasing starts at page 0 and covers only the pages asked for; pages above keep their
    // contents.
    std::fill_n(unit.flash.begin(), pages * kPageSize, 0xFF);
    // The erase ends any earlier proof and closes the page in transfer, so chunks are stray until
    // the next page info.
    unit.verified = false;
    unit.pageOpen = false;
    unit.lastOp = LastPageOp::None;
    reply.Push(0);
    Reply(unit, reply, options.timing.eraseTime);
  }

  void PageInfo(Unit& unit, std::span<const std::uint8_t> p) {
    if (p.size() != 8) return Violate(ViolationKind::UnknownRequest, FormatHex(p));
    const std::uint16_t page = BigEndian16(&p[4]);
    if (page >= unit.Pages() || (unit.announcedPages && page >= unit.announcedPages))
      Violate(ViolationKind::PageOutOfRange, "page info " + std::to_string(page));
    // Depends on the flash size alone. With 100 pages of flash and 10 announced, page 12 is
    // recorded as a violation but still opened.
    unit.pageOpen = page < unit.Pages();
    unit.page = page;
    unit.pageCrc = BigEndian16(&p[6]);
    // Sending the page info again starts the page over: chunks received so far are forgotten.
    unit.bitmap = 0;
    unit.pageBuffer.fill(0xFF);
    unit.lastOp = LastPageOp::Receiving;
    transferUnit = &unit;
    Reply(unit, {kHostAddress, unit.address, kBootPrefix, BOOT_PAGE_INFO, p[4], p[5], p[6], p[7]});
  }

  void StoreChunk(Unit& unit, std::size_t index, std::span<const std::uint8_t> bytes) {
    // The index must be below kChunksPerPage, which both callers ensure. Chunk 3 goes to offset 48
    // and sets bit value 8; a repeated chunk simply overwrites.
    std::copy_n(bytes.begin(), kChunkSize, unit.pageBuffer.begin() + static_cast<std::ptrdiff_t>(index * kChunkSize));
    unit.bitmap |= std::uint64_t{1} << index;
  }

  void BlockData(Unit& unit, std::span<const std::uint8_t> p) {
    if (p.size() != 5 + kChunkSize || p[4] >= kChunksPerPage)
      return Violate(ViolationKind::UnknownRequest, FormatHex(p));
    // Once a write was attempted the page takes no more chunks, even if it was incomplete; a new
    // page info is needed first.
    if (!unit.pageOpen || unit.lastOp != LastPageOp::Receiving)
      return Violate(ViolationKind::StrayChunk, "chunk " + std::to_string(p[4]) + " without a page");
    // Remembered before storing, so that only the chunk that fills the page reports it. Chunk 5
    // sent again into a full page stays unanswered.
    const bool wasComplete = unit.bitmap == kAllChunks;
    StoreChunk(unit, p[4], p.subspan(5));
    transferUnit = &unit;
    // The last chunk of a pass, or the page filling up, tells the host where it stands.
    if (p[4] == kChunksPerPage - 1 || (!wasComplete && unit.bitmap == kAllChunks)) SendBitmap(unit);
  }

  void BareChunk(std::span<const std::uint8_t> p) {
    if (Draw(options.faults.dropBareChunk)) {
      ++faults.droppedChunks;
      return;
    }
    Count("BARE_CHUNK");
    Unit* unit = transferUnit;
    // The full-bitmap test also protects the index below, since a page without gaps has no lowest
    // missing chunk.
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
    // Intermediate bare chunks get no answer; the host hears only when the last gap is closed.
    if (unit->bitmap == kAllChunks) SendBitmap(*unit);
  }

  void SendBitmap(Unit& unit) {
    std::uint16_t page = unit.page;
    if (Draw(options.faults.wrongPageBitmap)) {
      // Only the page number in the answer is wrong; the unit's own page and bitmap stay as they
      // are.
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

  void Write(Unit& unit, std::span<const std::uint8_t> p) {
    if (p.size() != 6) return Violate(ViolationKind::UnknownRequest, FormatHex(p));
    WritePage(unit, BigEndian16(&p[4]));
  }

  // Answers with 0 for written, 1 for refused or incomplete and 2 for a CRC mismatch. The tests
  // run in that order of need: a refusal is spent only on a complete page, and the CRC is compared
  // only when no refusal is due.
  void WritePage(Unit& unit, std::uint16_t page) {
    std::uint8_t result = 0;
    Millis work{0};
    unit.lastWriteRefused = false;
    // A repeated request is answered with 0 again at no cost in time, and pagesWritten does not
    // grow.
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
      // Moves only upwards, so pages may arrive in any order.
      unit.imagePages = std::max<std::size_t>(unit.imagePages, page + 1U);
      work = options.timing.pageWriteTime;
    }
    // Set for failures too, so that a state request returns the result and not the bitmap.
    unit.lastOp = LastPageOp::Written;
    unit.lastWriteResult = result;
    Reply(unit, {kHostAddress, unit.address, kBootPrefix, BOOT_WRITE, static_cast<std::uint8_t>(page >> 8),
                 static_cast<std::uint8_t>(page), result},
          work);
  }

  void StateRequest(Unit& unit, std::span<const std::uint8_t> p) {
    if (p.size() != 4) return Violate(ViolationKind::UnknownRequest, FormatHex(p));
    if (unit.lastOp == LastPageOp::Written) {
      if (unit.lastWriteRefused) {
        // A refused write is tried again when the host asks how it went.
        unit.lastOp = LastPageOp::Receiving;
        // The retry passes through the same refusal count. With refuseWrite at 2 the write and the
        // first state request are refused, and the second state request writes the page.
        WritePage(unit, unit.page);
        return;
      }
      Reply(unit, {kHostAddress, unit.address, kBootPrefix, BOOT_WRITE, static_cast<std::uint8_t>(unit.page >> 8),
                   static_cast<std::uint8_t>(unit.page), unit.lastWriteResult});
      return;
    }
    // Without an open page the request stays unanswered.
    if (unit.pageOpen) SendBitmap(unit);
  }

  void CrcCheck(Unit& unit, std::span<const std::uint8_t> p) {
    // The length is tested first, because p[6] must exist before it is used. Each segment adds two
    // CRC bytes: 2 segments make 7 + 4 = 11.
    if (p.size() < 7 || p.size() != 7 + 2U * p[6]) return Violate(ViolationKind::UnknownRequest, FormatHex(p));
    const std::size_t lastPage = BigEndian16(&p[4]);
    const std::size_t segments = p[6];
    Payload reply{kHostAddress, unit.address, kBootPrefix, BOOT_CRC_CHECK, p[4], p[5], p[6]};
    // The division rounds the page count up to whole segments. If a segment had 4 pages, last page
    // 7 would need (7 + 4) / 4 = 2 segments and last page 8 would need 3.
    bool match = lastPage < unit.Pages() && segments == (lastPage + kPagesPerSegment) / kPagesPerSegment;
    if (lastPage >= unit.Pages()) Violate(ViolationKind::PageOutOfRange, "CRC check to page " + std::to_string(lastPage));
    for (std::size_t j = 0; j < segments; ++j) {
      std::uint16_t crc = 0;
      const std::size_t first = j * kPagesPerSegment;
      // After the first mismatch the remaining segments are no longer computed and are answered
      // with a CRC of 0.
      if (match && first <= lastPage) {
        // The last segment may be shorter and ends with lastPage.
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
    // Also takes back an earlier success when this check fails. BOOT_NORMAL counts an upgrade by
    // this flag.
    unit.verified = match;
    if (match) unit.imagePages = lastPage + 1;
    Reply(unit, reply);
  }

  // ---------------------------------------------------------------------

  UnitRecord RecordOf(const Unit& unit) const {
    UnitRecord r;
    r.address = unit.address;
    r.name = unit.name;
    r.runState = unit.runState;
    r.version = unit.version;
    r.imagePages = unit.imagePages;
    // Copies only the image and not the whole flash, so the hash below does not depend on the
    // flash size.
    r.image.assign(unit.flash.begin(), unit.flash.begin() + static_cast<std::ptrdiff_t>(unit.imagePages * kPageSize));
    r.imageSha256 = Sha256Hex(r.image);
    r.pagesWritten = unit.pagesWritten;
    r.upgradesCompleted = unit.upgradesCompleted;
    return r;
  }
};

DeviceEmulator::DeviceEmulator(Clock& clock, EmulatorOptions options)
    : m_state(std::make_unique<State>(clock, std::move(options))) {}

// Defaulted here, where State is complete; unique_ptr cannot delete an incomplete type.
DeviceEmulator::~DeviceEmulator() = default;

Clock& DeviceEmulator::clock() const { return m_state->clock; }

DeviceEmulator::HostReportOutcome DeviceEmulator::HandleHostReport(std::span<const std::uint8_t> message) {
  std::lock_guard guard(m_state->mutex);
  return m_state->Handle(message);
}

DeviceEmulator::WaitOutcome DeviceEmulator::WaitForReply(std::int64_t deadlineMs, const std::function<bool()>& stop,
                                                         InputData& reply) {
  State& s = *m_state;
  std::unique_lock lock(s.mutex);
  for (;;) {
    // Called with the mutex held, so stop must not call back into the emulator, which would lock
    // the same mutex again. A stop wins over a reply that is ready.
    if (stop && stop()) return WaitOutcome::Stopped;
    const std::int64_t now = s.clock.NowMs();
    if (!s.replies.empty() && s.replies.front().readyAtMs <= now) {
      reply = s.replies.front().data;
      s.replies.pop_front();
      ++s.repliesSent;
      return WaitOutcome::Reply;
    }
    // Tested after the queue, so a reply that is ready at the deadline is still delivered.
    if (now >= deadlineMs) return WaitOutcome::TimedOut;
    std::int64_t until = deadlineMs;
    // Sleeps until the front reply is due or the deadline passes, whichever is earlier. A new
    // reply or Wake ends the wait sooner, and the loop then tests everything again.
    if (!s.replies.empty()) until = std::min(until, s.replies.front().readyAtMs);
    s.clock.WaitUntil(lock, s.replyQueued, until);
  }
}

// Makes a waiter look at its stop condition again, so that condition must be changed before the
// call. Taking the mutex keeps the notification from falling between the waiter's test and its
// wait.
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
  // The non-blocking counterpart of WaitForReply: a reply that is queued but not yet due stays in
  // the queue.
  if (s.replies.empty() || s.replies.front().readyAtMs > s.clock.NowMs()) return false;
  reply = s.replies.front().data;
  s.replies.pop_front();
  ++s.repliesSent;
  return true;
}

void DeviceEmulator::DropPendingReplies() {
  std::lock_guard guard(m_state->mutex);
  // lastReadyAtMs is kept, so replies queued later still do not become ready before the time of
  // the dropped ones. Dropped replies are not counted as sent.
  m_state->replies.clear();
  m_state->replyQueued.notify_all();
}

EmulatorRecord DeviceEmulator::Snapshot() const {
  const State& s = *m_state;
  // Held for the whole copy, so units, counters and violations belong to the same moment.
  std::lock_guard guard(s.mutex);
  EmulatorRecord record;
  for (std::size_t i = 0; i < s.units.size(); ++i) record.units[i] = s.RecordOf(s.units[i]);
  record.panelMode = s.panelMode;
  record.hostReports = s.hostReports;
  record.repliesSent = s.repliesSent;
  record.requests = s.requests;
  record.violations = s.violations;
  record.faults = s.faults;
  return record;
}

std::uint64_t DeviceEmulator::UpgradesCompleted() const {
  std::lock_guard guard(m_state->mutex);
  std::uint64_t total = 0;
  for (const auto& unit : m_state->units) total += unit.upgradesCompleted;
  return total;
}

std::vector<std::uint8_t> DeviceEmulator::Flash(std::uint8_t unit) const {
  std::lock_guard guard(m_state->mutex);
  const Unit* u = m_state->Find(unit);
  // Returns a copy taken under the lock; an unknown address gives an empty vector.
  return u ? u->flash : std::vector<std::uint8_t>{};
}

void DeviceEmulator::SetRunState(std::uint8_t unit, RunState state) {
  std::lock_guard guard(m_state->mutex);
  // Changes the run state alone, without the restart time and the clearing that Restart does; an
  // unknown address is ignored.
  if (Unit* u = m_state->Find(unit)) u->runState = state;
}

void DeviceEmulator::SetPanelMode(std::uint8_t mode) {
  std::lock_guard guard(m_state->mutex);
  // Takes effect directly, past the quirk that may replace a mode set by the host.
  m_state->panelMode = mode;
}

}  // namespace varlo
