// The campaign's clock: workers take turns in due-time order, and a worker
// that never ends is parked by the watchdog instead of holding its driver.
#include "lockstep_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "upgrade/launch.h"

namespace varlo {
namespace {

constexpr std::int64_t kWatchdogMs = 100'000;

TEST(LockstepClock, WorkersTakeTurnsInTheOrderTheyAreDue) {
  // Run many times: with threads side by side the order would vary.
  for (int round = 0; round < 50; ++round) {
    LockstepClock clock(kWatchdogMs);
    WorkerGate gate;
    ASSERT_TRUE(gate.TryClaim(2));
    std::string trace;  // written only by the thread whose turn it is
    const auto worker = [&](char name, int pause, int steps) {
      for (int i = 0; i < steps; ++i) {
        clock.Sleep(Millis(pause));
        trace += name + std::to_string(clock.NowMs()) + " ";
      }
      gate.Leave();
    };
    std::thread a(worker, 'a', 30, 4);
    std::thread b(worker, 'b', 50, 3);
    clock.DriverLeaves(2);
    ASSERT_TRUE(clock.WaitForWorkers([&gate] { return gate.IsRunning(); }));
    a.join();
    b.join();
    EXPECT_EQ(trace, "a30 b50 a60 a90 b100 a120 b150 ") << "round " << round;
  }
}

TEST(LockstepClock, AWorkerThatNeverEndsIsParkedByTheWatchdog) {
  auto* clock = new LockstepClock(kWatchdogMs);  // the parked worker uses it for good
  auto* gate = new WorkerGate;
  ASSERT_TRUE(gate->TryClaim(1));
  std::atomic<std::int64_t> sleeps{0};
  std::thread([clock, gate, &sleeps] {
    for (;;) {  // a run without a limit
      clock->Sleep(Millis(50));
      ++sleeps;
    }
    gate->Leave();
  }).detach();
  clock->DriverLeaves(1);
  EXPECT_FALSE(clock->WaitForWorkers([gate] { return gate->IsRunning(); }));
  EXPECT_TRUE(clock->Expired());
  EXPECT_LE(clock->Now(), kWatchdogMs);
  EXPECT_EQ(sleeps.load(), kWatchdogMs / 50) << "the worker runs no further once parked";
}

}  // namespace
}  // namespace varlo
