#include "link/run_claim.h"

#include <gtest/gtest.h>

#include <thread>

namespace varlo {
namespace {

TEST(RunClaim, TheLastWorkerGivesItBackAfterTheRunIsOver) {
  RunClaim claim;
  EXPECT_FALSE(claim.Held());
  ASSERT_TRUE(claim.Take());
  EXPECT_TRUE(claim.RunOn());
  EXPECT_FALSE(claim.Take());
  ASSERT_TRUE(claim.HandTo(2));
  EXPECT_FALSE(claim.HandTo(1));

  // The result is known, or the device went: the run is over for the user,
  // but both workers may still be inside the channel.
  claim.EndRun();
  EXPECT_FALSE(claim.RunOn());
  EXPECT_TRUE(claim.Held());
  EXPECT_FALSE(claim.Take());

  claim.Leave();
  EXPECT_TRUE(claim.WorkersRunning());
  EXPECT_FALSE(claim.Take());
  std::thread last([&] { claim.Leave(); });
  claim.WaitUntilNoWorkers();
  last.join();
  EXPECT_FALSE(claim.Held());
  EXPECT_TRUE(claim.Take());
}

TEST(RunClaim, ARunNobodyEndedIsOverWithItsLastWorker) {
  RunClaim claim;
  ASSERT_TRUE(claim.Take());
  ASSERT_TRUE(claim.HandTo(1));
  claim.Leave();
  EXPECT_FALSE(claim.RunOn());
  EXPECT_FALSE(claim.Held());
}

TEST(RunClaim, ALaunchThatStartsNoWorkerGivesItBackItself) {
  RunClaim claim;
  ASSERT_TRUE(claim.Take());
  claim.GiveBack();
  EXPECT_FALSE(claim.Held());
  EXPECT_TRUE(claim.Take());
}

}  // namespace
}  // namespace varlo
