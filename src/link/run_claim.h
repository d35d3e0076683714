// An upgrade run's claim on the device. The channel allows one reader and one
// writer, so while a run holds the device nothing else may touch it: no
// maintenance action, no second launch, no change of the image it reads.
//
// The claim's life: the launch takes it before it asks the device anything
// and gives it back itself when it refuses or gets no worker thread;
// otherwise it hands it to the run's workers, and the last of them to end
// gives it back. The run itself is over earlier, for the user: when its
// result is known, or at once when its device is removed or replaced, even
// though a worker may still be inside the channel until it notices.
#pragma once

#include <condition_variable>
#include <mutex>

namespace varlo {

class RunClaim {
public:
  // The launch: false, and nothing taken, while anything holds the device.
  bool Take();
  // The launch gives back a claim it started no worker for.
  void GiveBack();
  // The launch hands the claim to `workers` threads, each of which calls
  // Leave as its very last act; false while workers of an earlier run are
  // still running.
  bool HandTo(int workers);
  // One worker has ended and touches nothing shared any more.
  void Leave();
  // The run is over for the user: its result is known, or its device went
  // away. Its workers may still be running.
  void EndRun();

  // Taken, and the run not yet over: what the window shows as busy.
  bool RunOn() const;
  // Anything holds the device: a run that is on, or workers still running.
  bool Held() const;
  bool WorkersRunning() const;
  // Blocks until no worker runs. For tests and the command-line tool; the
  // window never waits for a worker.
  void WaitUntilNoWorkers() const;

private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_idle;
  bool m_runOn = false;
  int m_workers = 0;
};

}  // namespace varlo
