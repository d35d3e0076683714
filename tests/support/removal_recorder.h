// The removal notices of a backend, taken from whatever thread they come, and
// the wait for them on the clock the test runs on: a virtual clock for the
// in-process device, the real one where a process or the system removes it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/hid_backend.h"

namespace varlo::test {

class RemovalRecorder {
public:
  explicit RemovalRecorder(HidBackend& backend) : m_backend(backend) {
    backend.SetRemovalHandler([this](const std::string& path) {
      std::lock_guard guard(m_mutex);
      m_paths.push_back(path);
      m_changed.notify_all();
    });
  }
  ~RemovalRecorder() { m_backend.SetRemovalHandler({}); }
  RemovalRecorder(const RemovalRecorder&) = delete;
  RemovalRecorder& operator=(const RemovalRecorder&) = delete;

  std::vector<std::string> Paths() const {
    std::lock_guard guard(m_mutex);
    return m_paths;
  }

  // Waits on `clock` until `count` removals were noticed or `waitMs` has
  // passed; the paths noticed by then.
  std::vector<std::string> WaitFor(std::size_t count, Clock& clock, std::int64_t waitMs) {
    std::unique_lock lock(m_mutex);
    const std::int64_t deadline = clock.NowMs() + waitMs;
    while (m_paths.size() < count && clock.NowMs() < deadline) clock.WaitUntil(lock, m_changed, deadline);
    return m_paths;
  }

private:
  HidBackend& m_backend;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_paths;
};

}  // namespace varlo::test
