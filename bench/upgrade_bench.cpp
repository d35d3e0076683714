// What an upgrade costs the host: a whole run against the in-process emulator
// on the virtual clock (real time spent per run, protocol time as a counter),
// and the hot paths inside it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "emulator/device_emulator.h"
#include "emulator/emulated_hid_backend.h"
#include "link/linked_device.h"
#include "protocol/framing.h"
#include "upgrade/run_events.h"
#include "upgrade/flash_crc.h"
#include "upgrade/prepare.h"
#include "upgrade/sequence.h"

namespace varlo {
namespace {

// Measures the host's processor cost of an upgrade, both whole and in its parts. RunUpgrade drives
// a complete sequence through a linked device, backend and emulator that share one virtual clock,
// so protocol waits cost no real time and are reported as a separate counter. The remaining
// benchmarks time framing, checksums and preparation alone on an image built before the loop. Run
// events go to a port that does next to nothing, which keeps reporting out of the figures.
class NullPort final : public RunEvents {
public:
  void Log(const LogEntry& entry) override { lastLog = entry.code; }
  void Progress(ProgressValue, std::uint32_t) override {}
  void ResetProgress() override {}
  void ClearLog() override {}
  void Phase(UpgradePhase) override {}
  void Result(const RunResult&) override {}
  unsigned lastLog = 0;
};

// Deterministic filler, so successive runs work on identical bytes; the size is a whole number of
// pages.
FirmwareImage Image(std::uint32_t pages) {
  FirmwareImage image;
  image.size = pages * static_cast<std::uint32_t>(kPageSize);
  image.bytes.resize(image.size);
  std::uint32_t x = 12345;
  for (auto& b : image.bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  image.loaded = true;
  return image;
}

// One whole upgrade of the master unit per iteration, each on a fresh device
// and a fresh virtual clock.
void RunUpgrade(benchmark::State& state, std::uint32_t pages, double chunkLoss, double replyLoss) {
  // Built once outside the loop and therefore not timed. The clock, emulator and link made inside
  // the loop are part of each measured iteration.
  const FirmwareImage image = Image(pages);
  std::int64_t protocolMs = 0;
  for (auto _ : state) {
    VirtualClock clock;
    EmulatorOptions options;
    options.faults.dropChunk = chunkLoss;
    options.faults.dropReply = replyLoss;
    // The request name is set only when replies are to be lost; the other runs keep the emulator's
    // default.
    if (replyLoss > 0) options.faults.dropReplyAfterRequest = "ORDER_FIRMWARE_INFO";
    DeviceEmulator emulator(clock, options);
    EmulatedHidBackend backend(emulator);
    LinkedDevice device(backend, clock);
    device.Channel().Open(kEmulatorDevicePath);
    NullPort port;
    UpgradeStep step;
    const PreparedUpgrade prepared = PrepareUpgrade(kMasterAddress, image, port);
    const bool ok = RunUpgradeSequence(device, port, image, prepared, step);
    // Overwritten in each iteration, so the counter shows the last run rather than a sum or mean:
    // 90500 ms would appear as 90.5.
    protocolMs = clock.NowMs();
    // Marks the benchmark as failed and ends the loop, so a broken upgrade cannot pass for a fast
    // one.
    if (!ok) state.SkipWithError("the upgrade failed");
  }
  state.counters["protocol_s"] = static_cast<double>(protocolMs) / 1000.0;
  state.counters["pages"] = pages;
  // Counts the image once per iteration, without resent chunks, so throughput under loss is that
  // of useful bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * image.size);
}

void BM_Upgrade704Pages(benchmark::State& state) { RunUpgrade(state, 704, 0, 0); }
BENCHMARK(BM_Upgrade704Pages)->Unit(benchmark::kMillisecond);

// A loss of 0.2 is a probability per chunk, so the extra time over a lossless run is the cost of
// recovery.
void BM_Upgrade100PagesTwentyPercentChunksLost(benchmark::State& state) { RunUpgrade(state, 100, 0.2, 0); }
BENCHMARK(BM_Upgrade100PagesTwentyPercentChunksLost)->Unit(benchmark::kMillisecond);

void BM_Upgrade100PagesTenPercentRepliesLost(benchmark::State& state) { RunUpgrade(state, 100, 0, 0.1); }
BENCHMARK(BM_Upgrade100PagesTenPercentRepliesLost)->Unit(benchmark::kMillisecond);

// The 64 numbered chunk packets of one page, built and framed as step 10
// sends them.
void BM_PageChunkFrames(benchmark::State& state) {
  const FirmwareImage image = Image(1);
  // One report is reused for all frames, so the loop measures building and encoding, not
  // allocating reports.
  OutputReport report{};
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < kChunksPerPage; ++i) {
      const CommandPacket packet =
          OrderBlockData(kMasterAddress, static_cast<std::uint8_t>(i), image.Chunk(0, i)).Packet();
      EncodeCommandFrame(packet, report);
      // Makes the compiler treat each frame as used; otherwise it could drop encodings that the
      // next chunk overwrites.
      benchmark::DoNotOptimize(report);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPageSize));
}
BENCHMARK(BM_PageChunkFrames);

void BM_PageCrc(benchmark::State& state) {
  const FirmwareImage image = Image(1);
  // The result is otherwise unused, so it is handed to DoNotOptimize to keep the calculation from
  // being removed.
  for (auto _ : state) benchmark::DoNotOptimize(PageCrc(image, 0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPageSize));
}
BENCHMARK(BM_PageCrc);

void BM_SegmentCrcs704Pages(benchmark::State& state) {
  const FirmwareImage image = Image(704);
  for (auto _ : state) benchmark::DoNotOptimize(SegmentCrcs(image));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * image.size);
}
BENCHMARK(BM_SegmentCrcs704Pages)->Unit(benchmark::kMicrosecond);

// Page records, segment CRCs and every prepared packet, as the launch does.
void BM_PrepareUpgrade704Pages(benchmark::State& state) {
  const FirmwareImage image = Image(704);
  // The port and image outlive the loop, which leaves only the preparation, including the release
  // of its result, in the timing.
  NullPort port;
  for (auto _ : state) benchmark::DoNotOptimize(PrepareUpgrade(kMasterAddress, image, port));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * image.size);
}
BENCHMARK(BM_PrepareUpgrade704Pages)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace varlo
