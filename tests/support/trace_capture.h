// Collects the debug trace for the lifetime of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/trace.h"

namespace varlo::test {

// Installs a sink that appends each line under a mutex, so lines may arrive on one thread while
// the test reads on another. The sink holds `this`, hence no copying; the destructor puts an empty
// sink in its place.
class TraceCapture {
public:
  TraceCapture() {
    SetTraceSink([this](std::string_view line) {
      std::lock_guard guard(m_mutex);
      m_lines.emplace_back(line);
    });
  }
  ~TraceCapture() { SetTraceSink({}); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard guard(m_mutex);
    return m_lines;
  }
  // Matches whole lines, not parts of them. It searches the copy from `Lines`, which takes the
  // lock itself; locking here too would deadlock.
  bool Contains(std::string_view text) const {
    for (const auto& l : Lines())
      if (l == text) return true;
    return false;
  }

private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

}  // namespace varlo::test
