// Standard error written from several threads at once, each through its
// own writer, as the runs' workers and the main thread write it.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/err_writer.h"

namespace varlo::cli {
namespace {

TEST(CliErrWriter, WritersOfOneStreamOnSeveralThreadsKeepEveryLineWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::ostringstream err;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&err, t] {
      const ErrWriter writer(err);
      const std::string text = "line of thread " + std::to_string(t);
      for (int i = 0; i < kLines; ++i) {
        if (i % 2 == 0)
          writer.Message(text);
        else
          writer.Trace(text);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::map<std::string, int> seen;
  std::istringstream lines(err.str());
  for (std::string line; std::getline(lines, line);) ++seen[line];
  std::map<std::string, int> expected;
  for (int t = 0; t < kThreads; ++t) {
    expected["varlo-iap: line of thread " + std::to_string(t)] = kLines / 2;
    expected["trace: line of thread " + std::to_string(t)] = kLines / 2;
  }
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace varlo::cli
