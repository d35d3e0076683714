// A scripted HID backend for link tests: interfaces to list, and per path a
// queue of read outcomes, a record of writes and a hook to answer them.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/hid_backend.h"

namespace varlo::test {

struct ScriptedRead {
  HidReadStatus status = HidReadStatus::Report;
  InputData data{};
  bool instant = false;  // a Nothing that fails at once instead of waiting
};

struct FakeDeviceState {
  std::deque<ScriptedRead> reads;      // consumed one per Read
  std::vector<OutputReport> writes;    // every report written, in order
  HidWriteStatus writeStatus = HidWriteStatus::Written;
  bool gone = false;                   // reads and writes report the device as gone
  // Called under no lock after each successful write; may queue reads.
  std::function<void(const OutputReport&)> onWrite;
  int opens = 0;
  int cancels = 0;
};

class FakeHidBackend : public HidBackend {
public:
  explicit FakeHidBackend(Clock& clock) : m_clock(clock) {}

  std::vector<HidInterfaceInfo> Enumerate() override;
  HidOpenResult Open(const std::string& path, HidHandles& handles) override;
  void SetRemovalHandler(std::function<void(const std::string&)> handler) override;

  // Setup and inspection; the returned state is guarded by Lock().
  void AddInterface(HidInterfaceInfo info);
  void SetOpenable(const std::string& path, bool openable);
  FakeDeviceState& Device(const std::string& path);
  void QueueRead(const std::string& path, ScriptedRead read);
  std::vector<OutputReport> Writes(const std::string& path);
  void Remove(const std::string& path);
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(m_mutex); }

private:
  friend class FakeHandle;
  Clock& m_clock;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<HidInterfaceInfo> m_interfaces;
  std::set<std::string> m_unopenable;
  std::map<std::string, FakeDeviceState> m_devices;
  std::function<void(const std::string&)> m_removal;
};

}  // namespace varlo::test
