// When a serving loop must wake without input: at the next reply the
// emulator holds back, and, when the process is to end by itself after an
// upgrade, once the host's grace is over. The socket and the pipe servers
// wait on the same two times.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "emulator/device_emulator.h"
#include "emulator/virtual_device_options.h"

namespace varlo {

class ServeDeadlines {
public:
  ServeDeadlines(const ServedDevice& emulator, const VirtualDeviceOptions& options)
      : m_emulator(emulator), m_exitAfterUpgrade(options.exitAfterUpgrade), m_graceMs(options.exitGrace.count()) {}

  // Once per pass, after the replies due went out: true when the grace after
  // a completed upgrade is over. The grace starts at the first pass that
  // sees the upgrade completed.
  bool ExitDue(std::int64_t now) {
    if (m_exitAfterUpgrade && !m_exitPlanned && m_emulator.UpgradesCompleted() > 0) {
      m_exitPlanned = true;
      m_exitAtMs = now + m_graceMs;
    }
    return m_exitPlanned && now >= m_exitAtMs;
  }

  // How long the loop may wait for input; -1 while nothing is due.
  std::int64_t WaitMs(std::int64_t now) const {
    std::int64_t waitMs = -1;
    if (const auto next = m_emulator.NextReplyAt()) waitMs = std::max<std::int64_t>(0, *next - now);
    if (m_exitPlanned) waitMs = waitMs < 0 ? m_exitAtMs - now : std::min(waitMs, m_exitAtMs - now);
    return waitMs;
  }

private:
  const ServedDevice& m_emulator;
  bool m_exitAfterUpgrade;
  std::int64_t m_graceMs;
  bool m_exitPlanned = false;
  std::int64_t m_exitAtMs = 0;
};

}  // namespace varlo
