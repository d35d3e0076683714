// A device stand-in on the scripted HID backend: it decodes every command
// frame the host writes at `kDevicePath`, records it, and answers as a
// well-behaved target unit and control panel would, with enough protocol to
// take an upgrade from step 0 to the end. A test changes any answer through
// `hook`, or takes every answer into its own hands with `Script`, so it can
// play any reply, also the malformed ones. The emulator tests cover the rest
// of the device.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "protocol/command_set.h"
#include "support/fake_hid.h"

namespace varlo::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kDevicePath = "/dev/panel0";

// One reply frame as the unit puts it on the wire.
inline InputData ReplyReport(const Payload& payload) {
  InputData data{};
  EncodeFrame(FRAME_REPLY, payload.Packet(), data);
  return data;
}

// The panel's answer to the mode question: E6 E3 03 m.
inline Payload ModeReport(std::uint8_t mode) { return {kHostAddress, kPanelAddress, kCmdModeReport, mode}; }
// A unit's run state: E6 unit AA 03 s.
inline Payload RunStateReport(std::uint8_t unit, std::uint8_t state) {
  return {kHostAddress, unit, kBootPrefix, BOOT_RUN_STATE, state};
}

class ScriptedUnit {
public:
  // Answers at `kDevicePath` of `backend`; the test opens its channel there.
  // `target` is the unit that takes an upgrade.
  ScriptedUnit(FakeHidBackend& backend, Clock& clock, std::uint8_t target = kMasterAddress);
  ScriptedUnit(const ScriptedUnit&) = delete;
  ScriptedUnit& operator=(const ScriptedUnit&) = delete;

  // Off the bus: every read and write reports the device gone at once.
  void Unplug() { m_backend.Remove(kDevicePath); }

  // Consulted first for every request: a value overrides the unit's own
  // answer (an empty list means silence). Bytes rather than payloads, since
  // a hook cuts and spoils the unit's own answers. Set it before the host
  // starts to talk; it runs on the host's writing thread.
  std::function<std::optional<std::vector<Bytes>>(const Bytes& request)> hook;
  // The unit answers nothing of its own: `script` alone decides every reply.
  void Script(std::function<std::vector<Payload>(const Payload& request)> script);

  std::array<std::uint8_t, 6> version{1, 2, 3, 4, 5, 6};
  std::vector<std::uint8_t> flash;  // grows with the announced image

  // Every request the host sent, in order, and when each arrived.
  std::vector<Payload> Requests() const;
  std::vector<std::int64_t> Times() const;
  // How many requests begin with `prefix`.
  std::size_t Count(std::span<const std::uint8_t> prefix) const;
  std::size_t Count(const Payload& prefix) const { return Count(prefix.View()); }

  // The unit's own answer to `request`, without the hook.
  std::vector<Bytes> Answer(const Bytes& request);
  // The chunk bitmap of the page in hand, as ORDER_BLOCK_DATA_RES.
  Bytes BlockReply() const;

private:
  void OnHostReport(const OutputReport& report);

  FakeHidBackend& m_backend;
  Clock& m_clock;
  std::uint8_t m_target;

  // The host may write from a worker while the test reads these.
  mutable std::mutex m_mutex;
  std::vector<Payload> m_requests;
  std::vector<std::int64_t> m_times;

  // The model: touched only by the one thread that writes to the unit.
  std::uint32_t m_pages = 0;
  std::uint32_t m_page = 0;
  std::uint64_t m_bitmap = 0;
  std::vector<std::uint8_t> m_pageBuffer;
  bool m_pageWritten = false;
};

}  // namespace varlo::test
