// A virtual clock under which the threads of one run take turns, so that a
// run with two workers (the panel's transfer and its listener) is replayed
// exactly from its seed, and a run that never ends is stopped in virtual
// time instead of holding the campaign for ever.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace varlo {

// Exactly one thread of a run runs at a time. A thread that sleeps or waits
// gives up its turn; once every thread of the run waits, the one that is due
// first (the earlier to wait of two due at once) gets the turn, and time
// jumps to its due time. Threads started together run side by side only up
// to their first wait; the steps before it (a worker's first reports) do
// not depend on each other.
//
// The thread that makes the clock (the driver) uses it while it launches the
// run and then calls DriverLeaves; from then on the clock waits until the
// workers it started have arrived before it moves. A worker leaves when its
// thread ends.
//
// Past `watchdogMs` of virtual time nobody gets a turn any more: every thread
// of the run is parked for good, Expired() says so, and the caller must keep
// whatever the parked threads use alive for the rest of the process.
class LockstepClock final : public Clock {
public:
  // Made on the driver's thread.
  explicit LockstepClock(std::int64_t watchdogMs) : m_state(std::make_shared<State>(watchdogMs)) {}

  std::int64_t NowMs() override {
    // Never waits for a turn: the clock is read under other locks (the
    // emulator's), and a thread that held one while it waited would stop the
    // thread whose turn it is. A thread new to the run joins it running.
    std::lock_guard guard(m_state->mutex);
    m_state->Join(m_state, std::this_thread::get_id());
    return m_state->nowMs;
  }
  void Sleep(Millis duration) override {
    const std::int64_t wait = std::max<std::int64_t>(duration.count(), 0);
    Block(NowUnlocked() + wait, wait);
  }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable&, std::int64_t deadlineMs) override {
    lock.unlock();
    Block(deadlineMs, deadlineMs - NowUnlocked());
    lock.lock();
  }
  bool IsVirtual() const override { return true; }

  // The driver is done with the clock and `workers` threads were started;
  // the clock moves again once they have all arrived.
  void DriverLeaves(int workers) {
    std::lock_guard guard(m_state->mutex);
    m_state->threads.erase(std::this_thread::get_id());
    m_state->expectedWorkers = workers;
    m_state->driverLeft = true;
    m_state->Schedule();
  }

  // Starts `body` on a new thread of the run that begins by waiting until
  // `dueMs`, as a window's timer would: it takes its place among the waiting
  // threads before this returns, so when it runs does not depend on when the
  // system schedules it. The caller joins it, or detaches it once the
  // watchdog has parked the run.
  std::thread StartAt(std::int64_t dueMs, std::function<void()> body) {
    State& s = *m_state;
    std::lock_guard guard(s.mutex);
    std::thread thread([state = m_state, body = std::move(body)] {
      {
        std::unique_lock lock(state->mutex);
        thread_local Departure departure;
        departure.states.push_back(state);
        Turn& turn = state->threads[std::this_thread::get_id()];
        state->changed.wait(lock, [&turn] { return turn.granted; });  // parked for good once expired
        turn.waiting = false;
        turn.granted = false;
      }
      body();
    });
    Turn& turn = s.threads[thread.get_id()];
    turn.waiting = true;
    turn.dueMs = std::max(dueMs, s.nowMs);
    turn.order = ++s.waits;
    s.Schedule();
    return thread;
  }

  // Blocks the driver until no worker of the run is left, or the watchdog
  // has parked them; true when they all ended. `running` tells whether
  // workers are still running (their gate).
  template <typename Running>
  bool WaitForWorkers(Running running) {
    State& s = *m_state;
    auto quietSince = std::chrono::steady_clock::now();
    std::unique_lock lock(s.mutex);
    for (std::uint64_t seen = s.events;;) {
      if (s.expired) return false;
      lock.unlock();
      if (!running()) return true;
      lock.lock();
      s.changed.wait_for(lock, kDriverLookAgain);
      if (s.events != seen) {
        seen = s.events;
        quietSince = std::chrono::steady_clock::now();
      } else if (s.workersSeen < s.expectedWorkers &&
                 std::chrono::steady_clock::now() - quietSince > kMissingWorkerGrace) {
        // A worker that ended before it ever used the clock sends no
        // notice; the others must not wait for it for ever.
        s.expectedWorkers = s.workersSeen;
        s.Schedule();
      }
    }
  }

  // The run's time, read without taking part in the run.
  std::int64_t Now() const {
    std::lock_guard guard(m_state->mutex);
    return m_state->nowMs;
  }

  bool Expired() const {
    std::lock_guard guard(m_state->mutex);
    return m_state->expired;
  }

  // What `thread` has waited and slept so far, in milliseconds.
  std::int64_t SpentBy(std::thread::id thread) const {
    std::lock_guard guard(m_state->mutex);
    const auto it = m_state->spent.find(thread);
    return it == m_state->spent.end() ? 0 : it->second;
  }

private:
  static constexpr std::chrono::milliseconds kDriverLookAgain{5};
  static constexpr std::chrono::seconds kMissingWorkerGrace{2};

  struct State;
  // Ends a worker's part in the run when its thread ends.
  struct Departure {
    std::vector<std::shared_ptr<State>> states;
    ~Departure();
  };

  struct Turn {
    bool waiting = false;
    bool granted = false;
    std::int64_t dueMs = 0;
    std::uint64_t order = 0;  // when it began to wait, among all waits of the run
  };

  struct State {
    explicit State(std::int64_t watchdog) : watchdogMs(watchdog) { threads[std::this_thread::get_id()]; }

    // With the mutex held: a thread new to the run takes part in it from
    // now on, running, and leaves it when it ends.
    Turn& Join(const std::shared_ptr<State>& self, std::thread::id thread) {
      const auto found = threads.find(thread);
      if (found != threads.end()) return found->second;
      ++workersSeen;
      thread_local Departure departure;
      departure.states.push_back(self);
      return threads[thread];
    }

    // With the mutex held: hands the turn on when nobody runs.
    void Schedule() {
      ++events;
      changed.notify_all();
      if (expired) return;
      if (driverLeft && workersSeen < expectedWorkers) return;
      Turn* next = nullptr;
      for (auto& [id, turn] : threads) {
        if (!turn.waiting || turn.granted) return;  // somebody runs
        if (!next || turn.dueMs < next->dueMs || (turn.dueMs == next->dueMs && turn.order < next->order))
          next = &turn;
      }
      if (!next) return;
      if (next->dueMs > watchdogMs) {
        expired = true;
        return;
      }
      nowMs = std::max(nowMs, next->dueMs);
      next->granted = true;
    }

    const std::int64_t watchdogMs;
    std::mutex mutex;
    std::condition_variable changed;
    std::int64_t nowMs = 0;
    std::uint64_t waits = 0;
    std::uint64_t events = 0;
    int expectedWorkers = 0;
    int workersSeen = 0;
    bool driverLeft = false;
    bool expired = false;
    std::map<std::thread::id, Turn> threads;
    std::map<std::thread::id, std::int64_t> spent;
  };

  std::int64_t NowUnlocked() {
    std::lock_guard guard(m_state->mutex);
    return m_state->nowMs;
  }

  // Gives up the turn until `dueMs`. A thread new to the run joins it here,
  // with the due time of its first wait.
  void Block(std::int64_t dueMs, std::int64_t spentMs) {
    State& s = *m_state;
    std::unique_lock lock(s.mutex);
    const std::thread::id self = std::this_thread::get_id();
    Turn& turn = s.Join(m_state, self);
    if (spentMs > 0) s.spent[self] += spentMs;
    turn.waiting = true;
    turn.granted = false;
    turn.dueMs = dueMs;
    turn.order = ++s.waits;
    s.Schedule();
    s.changed.wait(lock, [&turn] { return turn.granted; });  // parked for good once expired
    turn.waiting = false;
    turn.granted = false;
  }

  std::shared_ptr<State> m_state;
};

inline LockstepClock::Departure::~Departure() {
  for (const auto& state : states) {
    std::lock_guard guard(state->mutex);
    state->threads.erase(std::this_thread::get_id());
    state->Schedule();
  }
}

}  // namespace varlo
