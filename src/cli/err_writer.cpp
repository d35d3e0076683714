#include "cli/err_writer.h"

#include <mutex>
#include <string>

namespace varlo::cli {

namespace {
// A process has one standard error, whichever stream the tool was handed
// for it, so the lock is the process's too. Nothing is called while it is
// held but the stream itself.
std::mutex g_errMutex;
}  // namespace

void ErrWriter::Write(std::string_view text) const {
  std::lock_guard guard(g_errMutex);
  m_err << text << std::flush;
}

void ErrWriter::Message(std::string_view message) const {
  Write("varlo-iap: " + std::string(message) + '\n');
}

void ErrWriter::Trace(std::string_view line) const { Write("trace: " + std::string(line) + '\n'); }

}  // namespace varlo::cli
