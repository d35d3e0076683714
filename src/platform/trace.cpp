/*
 * Keeps one process-wide trace sink; a null pointer means that tracing is off.
 */
#include "platform/trace.h"

#include <memory>
#include <mutex>

namespace varlo {

namespace {
std::mutex g_traceMutex;
std::shared_ptr<const TraceSink> g_traceSink;

// The caller gets its own share, so the sink runs outside the mutex and stays alive if
// SetTraceSink replaces it meanwhile.
std::shared_ptr<const TraceSink> CurrentSink() {
  std::lock_guard guard(g_traceMutex);
  return g_traceSink;
}
}  // namespace

void SetTraceSink(TraceSink sink) {
  std::shared_ptr<const TraceSink> next;
  if (sink) next = std::make_shared<const TraceSink>(std::move(sink));
  std::lock_guard guard(g_traceMutex);
  g_traceSink = std::move(next);
}

bool TraceEnabled() { return CurrentSink() != nullptr; }

void Trace(std::string_view line) {
  if (auto sink = CurrentSink()) (*sink)(line);
}

}  // namespace varlo
