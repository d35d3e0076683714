// The window reads no command line: a technician asks it to record the
// device conversation by naming a file in VARLO_IAP_RECORD before starting
// it. Shared by the Qt and the Win32 windows.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "station/station.h"
#include "platform/clock.h"
#include "platform/hid_backend.h"
#include "protocol/recording/recording_writer.h"

namespace varlo {

// Lines for the window's log from outside the dialog (a recording that cannot
// be written), from any thread: held until the window attaches, then handed
// on as they come.
class WindowNotices {
public:
  void Say(const std::string& message);
  // `show` gets the held lines at once and every later one, on the thread
  // that says it.
  void Attach(std::function<void(const std::string&)> show);

private:
  std::mutex m_mutex;
  std::vector<std::string> m_held;
  std::function<void(const std::string&)> m_show;
};

inline constexpr const char* kRecordEnvironment = "VARLO_IAP_RECORD";

// The file VARLO_IAP_RECORD names, as UTF-8; nullopt when it is unset or empty.
std::optional<std::string> RecordingFileFromEnvironment();

// `backend` recording into the file VARLO_IAP_RECORD names, or `backend`
// itself when it names none. `program` heads the recording ("Varlo_IAP");
// `warn` hears once that the file could not be written.
std::unique_ptr<HidBackend> RecordWhenAsked(std::unique_ptr<HidBackend> backend, std::string_view program,
                                            Clock& clock, std::function<void(const std::string&)> warn = {});

// One file per device when several are recorded at once: "run.txt" becomes
// "run-2.txt" for the device numbered 2 (numbers as the caller counts them).
std::string RecordingFileForDevice(const std::string& file, std::size_t device);

// Who hears a borrowed backend's removals: the shared backend's owner
// (a station), or whoever sets a handler on the borrowed one.
enum class BorrowedRemovals { KeptByOwner, PassedOn };

// One device's conversation recorded alone into `file`, over a backend that
// others use too, headed by `header` and that device's attributes, location
// and identity.
std::unique_ptr<HidBackend> RecordOneDevice(HidBackend& shared, BorrowedRemovals removals, const std::string& file,
                                            const recording::RunHeader& header, Clock& clock,
                                            std::function<void(const std::string&)> warn);

// A station's backend for each device that records its conversation alone,
// into RecordingFileForDevice(`file`, run id), headed by `header` and then by
// that device's attributes, location and identity, timed on the device's
// own clock. `warn` hears once per file
// that it could not be written.
StationOptions::DeviceBackend RecordEachDevice(std::string file, recording::RunHeader header,
                                               std::function<void(const std::string&)> warn);

}  // namespace varlo
