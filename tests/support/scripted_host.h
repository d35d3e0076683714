// A host written straight from the command set, for driving the emulator in
// tests: the exchanges of an upgrade with plain retry rules, bounded by a
// number of attempts instead of the product's clock limits.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "link/channel.h"
#include "protocol/command_set.h"
#include "support/emulated_device.h"

namespace varlo::test {

using Bytes = std::vector<std::uint8_t>;

class ScriptedHost {
public:
  explicit ScriptedHost(HidDevice& channel) : m_channel(channel) {}

  bool Send(const Payload& request);
  // One reply frame within `tries` reads.
  std::optional<Bytes> Receive(int tries = 10);
  std::optional<Bytes> Exchange(const Payload& request, int tries = 10);
  // The 64 numbered chunks of one page, back to back, no reply awaited.
  void SendChunks(std::uint8_t target, const Bytes& image, std::uint16_t page);

  // The command-mode entry: ask, switch when in mode 0, ask again.
  bool EnterCommandMode();
  std::optional<std::uint8_t> RunState(std::uint8_t unit);

  // Everything from the versions to the restart into the application.
  // Returns false when an exchange kept failing beyond `m_attempts`.
  bool Upgrade(std::uint8_t target, const Bytes& image);

  // The panel's raw transfer on one thread: start frame, then per page the
  // block header and 16 raw reports, each acknowledged.
  bool PanelTransfer(const Bytes& image);

  int attempts = 40;  // per exchange
  int bitmapRepairs = 0;
  int pagesResent = 0;

private:
  bool Expect(const Payload& request, const ExpectedReply& expected, int tries = 3);
  bool SendPage(std::uint8_t target, const Bytes& image, std::uint16_t page);
  bool AwaitPanelAck(std::uint8_t type);

  HidDevice& m_channel;
};

// The emulated device with this host on its main channel, for the tests of
// the emulator itself; tests of the product's own procedures use
// EmulatedDevice alone.
struct EmulatorRig : EmulatedDevice {
  explicit EmulatorRig(EmulatorOptions options = {})
      : EmulatedDevice(std::move(options)), host(device.Channel()) {}

  ScriptedHost host;
};

Bytes MakeImage(std::size_t pages, std::uint32_t seed);
std::uint16_t PageCrcOf(const Bytes& image, std::size_t page);
std::vector<std::uint16_t> SegmentCrcsOf(const Bytes& image);

}  // namespace varlo::test
