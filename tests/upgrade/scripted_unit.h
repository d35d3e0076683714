// A well-behaved target unit and control panel played over FakeHidBackend,
// with a hook per test to answer any request differently. Enough protocol to
// take an upgrade from step 0 to the end; the emulator tests cover the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "link/device_context.h"
#include "support/fake_hid.h"

namespace varlo::test {

using Bytes = std::vector<std::uint8_t>;

class ScriptedUnit {
public:
  static constexpr const char* kPath = "scripted:0";

  ScriptedUnit(VirtualClock& clock, std::uint8_t target);

  DeviceContext& device() { return m_device; }
  // Off the bus: every read and write reports the device gone at once.
  void Unplug() { m_backend.Remove(kPath); }

  // Consulted first for every request payload: a value overrides the unit's
  // own answer (an empty list means silence).
  std::function<std::optional<std::vector<Bytes>>(const Bytes& request)> hook;

  std::array<std::uint8_t, 6> version{1, 2, 3, 4, 5, 6};
  std::vector<std::uint8_t> flash;  // grows with the announced image

  // Every command payload the host sent, in order.
  std::vector<Bytes> requests;
  std::size_t Count(const Bytes& prefix) const;
  // The unit's own answer to `request`, without the hook.
  std::vector<Bytes> Answer(const Bytes& request);
  // The chunk bitmap of the page in hand, as ORDER_BLOCK_DATA_RES.
  Bytes BlockReply() const;

private:
  void OnHostReport(const OutputReport& report);

  FakeHidBackend m_backend;
  DeviceContext m_device;
  std::uint8_t m_target;
  std::uint32_t m_pages = 0;
  std::uint32_t m_page = 0;
  std::uint64_t m_bitmap = 0;
  std::vector<std::uint8_t> m_pageBuffer;
  bool m_pageWritten = false;
};

}  // namespace varlo::test
