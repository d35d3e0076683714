// A device stand-in on the scripted HID backend: it decodes every command
// frame the host writes and answers with the reply payloads a test function
// chooses, so a test can play any answer, also the malformed ones.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "link/channel.h"
#include "support/fake_hid.h"
#include "protocol/command_set.h"

namespace varlo::test {

inline constexpr const char* kDevicePath = "/dev/panel0";

using Answer = std::function<std::vector<Payload>(const Payload& request)>;

inline InputData ReplyReport(const Payload& payload) {
  InputData data{};
  EncodeFrame(FRAME_REPLY, payload.Packet(), data);
  return data;
}

class ScriptedUnit {
public:
  ScriptedUnit(FakeHidBackend& backend, Answer answer, Clock* clock = nullptr)
      : m_backend(backend), m_answer(std::move(answer)), m_clock(clock) {
    m_backend.Device(kDevicePath).onWrite = [this](const OutputReport& report) { OnWrite(report); };
  }

  std::vector<Payload> Requests() const {
    std::lock_guard guard(m_mutex);
    return m_requests;
  }
  // When each request arrived, on the clock given at construction.
  std::vector<std::int64_t> Times() const {
    std::lock_guard guard(m_mutex);
    return m_times;
  }
  int Count(const Payload& request) const {
    int n = 0;
    for (const auto& r : Requests()) n += r == request;
    return n;
  }

private:
  void OnWrite(const OutputReport& report) {
    std::array<std::uint8_t, kMaxPayload> bytes{};
    int length = 0;
    std::span<const std::uint8_t, kInputDataSize> data(report.data() + 1, kInputDataSize);
    if (!DecodeFrame(FRAME_COMMAND, data, bytes, length)) return;
    Payload request;
    for (int i = 0; i < length; ++i) request.Push(bytes[static_cast<std::size_t>(i)]);
    {
      std::lock_guard guard(m_mutex);
      m_requests.push_back(request);
      m_times.push_back(m_clock ? m_clock->NowMs() : 0);
    }
    for (const auto& reply : m_answer(request))
      m_backend.QueueRead(kDevicePath, {HidReadStatus::Report, ReplyReport(reply)});
  }

  FakeHidBackend& m_backend;
  Answer m_answer;
  Clock* m_clock;
  mutable std::mutex m_mutex;
  std::vector<Payload> m_requests;
  std::vector<std::int64_t> m_times;
};

}  // namespace varlo::test
