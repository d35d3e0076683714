/*
 * Puts a recording layer around a HID backend, for a whole program or for one device of several,
 * and carries log lines to a window that may attach later. RecordWhenAsked wraps a backend it
 * owns, and only if the environment names a file. RecordEachDevice returns a function that calls
 * RecordOneDevice for each device, which records over a borrowed view of the shared backend.
 */
#include "app/window_recording.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "platform/trace.h"
#include "protocol/recording/recording_backend.h"

namespace varlo {

namespace {

// A shared backend as seen by one device's run: everything passes through;
// the removal handler only when the run's owner asks for removals itself
// (a station keeps its own handler on the shared backend).
class BorrowedBackend final : public HidBackend {
public:
  BorrowedBackend(HidBackend& shared, BorrowedRemovals removals) : m_shared(shared), m_removals(removals) {}
  std::vector<HidInterfaceInfo> Enumerate() override { return m_shared.Enumerate(); }
  HidOpenResult Open(const std::string& path, HidHandles& handles) override { return m_shared.Open(path, handles); }
  HidClaim QueryClaim(const std::string& path) override { return m_shared.QueryClaim(path); }
  // With KeptByOwner the handler is dropped without a word: passing it on would replace the one
  // the station set on the shared backend.
  void SetRemovalHandler(std::function<void(const std::string& path)> handler) override {
    if (m_removals == BorrowedRemovals::PassedOn) m_shared.SetRemovalHandler(std::move(handler));
  }

private:
  // A reference, not ownership: the shared backend must outlive this object and the recording
  // backend around it.
  HidBackend& m_shared;
  BorrowedRemovals m_removals;
};

}  // namespace

void WindowNotices::Say(const std::string& message) {
  std::function<void(const std::string&)> show;
  {
    std::lock_guard guard(m_mutex);
    if (!m_show) {
      m_held.push_back(message);
      return;
    }
    // The copy lets the call happen outside the lock, so a `show` that itself calls Say does not
    // deadlock on m_mutex. It also means several threads can be inside `show` at once.
    show = m_show;
  }
  show(message);
}

void WindowNotices::Attach(std::function<void(const std::string&)> show) {
  std::vector<std::string> held;
  {
    std::lock_guard guard(m_mutex);
    m_show = show;
    // The swap empties m_held under the same lock that sets m_show, so a line is either held and
    // shown below or handed on by Say, not both.
    held.swap(m_held);
  }
  for (const std::string& message : held) show(message);
}

// RecordingFileFromEnvironment reads the system's environment:
// posix/window_recording.cpp, win32/window_recording.cpp.

std::unique_ptr<HidBackend> RecordWhenAsked(std::unique_ptr<HidBackend> backend, std::string_view program,
                                            Clock& clock, std::function<void(const std::string&)> warn) {
  const std::optional<std::string> file = RecordingFileFromEnvironment();
  if (!file) return backend;
  if (!warn) {
    warn = [](const std::string& message) {
      std::cerr << message << std::endl;
      Trace(message);
    };
  }
  recording::RunHeader header{recording::ProgramVersionText(program), {std::string(program)}};
  return recording::MakeRecordingBackend(std::move(backend), *file, header, clock, std::move(warn));
}

std::string RecordingFileForDevice(const std::string& file, std::size_t device) {
  const std::filesystem::path path(file);
  // "logs/run.txt" and device 2 give the stem "run-2" and so "logs/run-2.txt"; a name without an
  // extension just gets "-2" at its end.
  const std::string stem = path.stem().string() + "-" + std::to_string(device);
  return (path.parent_path() / (stem + path.extension().string())).string();
}


std::unique_ptr<HidBackend> RecordOneDevice(HidBackend& shared, BorrowedRemovals removals, const std::string& file,
                                            const recording::RunHeader& header, Clock& clock,
                                            std::function<void(const std::string&)> warn) {
  auto backend = recording::MakeRecordingBackend(std::make_unique<BorrowedBackend>(shared, removals), file, header,
                                                 clock, std::move(warn));
  // Such a run opens its device without listing the devices first; one
  // look here names the device's attributes and location in the header.
  backend->Enumerate();
  return backend;
}

StationOptions::DeviceBackend RecordEachDevice(std::string file, recording::RunHeader header,
                                               std::function<void(const std::string&)> warn) {
  return [file = std::move(file), header = std::move(header), warn = std::move(warn)](
             HidBackend& shared, const StationDevice&, int id, Clock& clock) -> std::unique_ptr<HidBackend> {
    // Header and `warn` are copied or passed by reference here, not moved, because the station
    // calls this function again for its next device.
    return RecordOneDevice(shared, BorrowedRemovals::KeptByOwner,
                           RecordingFileForDevice(file, static_cast<std::size_t>(id)), header, clock, warn);
  };
}

}  // namespace varlo
