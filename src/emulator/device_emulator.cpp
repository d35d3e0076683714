#include "emulator/device_emulator.h"

#include "emulator/emulator_state.h"

namespace varlo {

DeviceEmulator::DeviceEmulator(Clock& clock, EmulatorOptions options)
    : m_state(std::make_unique<State>(clock, std::move(options))) {}

DeviceEmulator::~DeviceEmulator() = default;

Clock& DeviceEmulator::clock() const { return m_state->clock; }

DeviceEmulator::HostReportOutcome DeviceEmulator::HandleHostReport(std::span<const std::uint8_t> message) {
  std::lock_guard guard(m_state->mutex);
  return m_state->Handle(message);
}

void DeviceEmulator::SetRunState(std::uint8_t unit, RunState state) {
  std::lock_guard guard(m_state->mutex);
  if (auto* u = m_state->Find(unit)) u->runState = state;
}

void DeviceEmulator::SetPanelMode(std::uint8_t mode) {
  std::lock_guard guard(m_state->mutex);
  m_state->panelMode = mode;
}

}  // namespace varlo
