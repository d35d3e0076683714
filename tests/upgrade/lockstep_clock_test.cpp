// The campaign's clock: workers take turns in due-time order, and a worker
// that never ends is parked by the watchdog instead of holding its driver.
#include "support/lockstep_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "link/run_claim.h"

namespace varlo {
namespace {

constexpr std::int64_t kWatchdogMs = 100'000;

TEST(LockstepClock, WorkersTakeTurnsInTheOrderTheyAreDue) {
  // Run many times: with threads side by side the order would vary.
  for (int round = 0; round < 50; ++round) {
    LockstepClock clock(kWatchdogMs);
    RunClaim gate;
    ASSERT_TRUE(gate.HandTo(2));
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
    ASSERT_TRUE(clock.WaitForWorkers([&gate] { return gate.WorkersRunning(); }));
    a.join();
    b.join();
    EXPECT_EQ(trace, "a30 b50 a60 a90 b100 a120 b150 ") << "round " << round;
  }
}

TEST(LockstepClock, AThreadStartedForADueTimeRunsThenAndOnlyThen) {
  for (int round = 0; round < 50; ++round) {
    LockstepClock clock(kWatchdogMs);
    RunClaim gate;
    ASSERT_TRUE(gate.HandTo(1));
    std::string trace;
    std::thread timer;
    std::thread worker([&] {
      clock.Sleep(Millis(10));
      // Started mid-run, due between the worker's next two wakes; the worker
      // goes on at once, as a removal handler's caller does.
      timer = clock.StartAt(clock.NowMs() + 45, [&] {
        trace += "t" + std::to_string(clock.NowMs()) + " ";
        clock.Sleep(Millis(30));
        trace += "t" + std::to_string(clock.NowMs()) + " ";
      });
      for (int i = 0; i < 4; ++i) {
        clock.Sleep(Millis(20));
        trace += "w" + std::to_string(clock.NowMs()) + " ";
      }
      gate.Leave();
    });
    clock.DriverLeaves(1);
    ASSERT_TRUE(clock.WaitForWorkers([&gate] { return gate.WorkersRunning(); }));
    worker.join();
    timer.join();
    EXPECT_EQ(trace, "w30 w50 t55 w70 t85 w90 ") << "round " << round;
  }
}

TEST(LockstepClock, AWorkerThatNeverEndsIsParkedByTheWatchdog) {
  auto* clock = new LockstepClock(kWatchdogMs);  // the parked worker uses it for good
  auto* gate = new RunClaim;
  ASSERT_TRUE(gate->HandTo(1));
  std::atomic<std::int64_t> sleeps{0};
  std::thread([clock, gate, &sleeps] {
    for (;;) {  // a run without a limit
      clock->Sleep(Millis(50));
      ++sleeps;
    }
    gate->Leave();
  }).detach();
  clock->DriverLeaves(1);
  EXPECT_FALSE(clock->WaitForWorkers([gate] { return gate->WorkersRunning(); }));
  EXPECT_TRUE(clock->Expired());
  EXPECT_LE(clock->Now(), kWatchdogMs);
  EXPECT_EQ(sleeps.load(), kWatchdogMs / 50) << "the worker runs no further once parked";
}

}  // namespace
}  // namespace varlo
