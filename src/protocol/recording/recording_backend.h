// A HID backend that records the conversation of the backend it wraps: every
// report written and read, with its time, into a RecordingWriter. It changes
// nothing about what passes through; a recording that fails only stops
// recording.
#pragma once

#include <memory>
#include <string>

#include "platform/hid_backend.h"
#include "protocol/recording/recording_writer.h"

namespace varlo::recording {

class RecordingBackend final : public HidBackend {
public:
  RecordingBackend(std::unique_ptr<HidBackend> inner, std::shared_ptr<RecordingWriter> writer);
  ~RecordingBackend() override;

  std::vector<HidInterfaceInfo> Enumerate() override;
  HidOpenResult Open(const std::string& path, HidHandles& handles) override;
  HidClaim QueryClaim(const std::string& path) override;
  void SetRemovalHandler(std::function<void(const std::string& path)> handler) override;

  HidBackend& inner() { return *m_inner; }
  const std::shared_ptr<RecordingWriter>& writer() const { return m_writer; }

  struct Shared;

private:
  std::unique_ptr<HidBackend> m_inner;
  std::shared_ptr<RecordingWriter> m_writer;
  std::shared_ptr<Shared> m_shared;
};

// The recording backend for one device: `inner` recorded into `path`. The
// header names `program` and `commandLine`; the device's attributes, path and
// identity are added when the device is opened and probed. `warn` is told
// once when the recording cannot be written.
std::unique_ptr<HidBackend> MakeRecordingBackend(std::unique_ptr<HidBackend> inner, const std::string& path,
                                                 const RunHeader& header, Clock& clock,
                                                 RecordingWriter::Warn warn);

}  // namespace varlo::recording
