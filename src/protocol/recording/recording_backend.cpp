/*
 * Wraps another HID backend and writes down what passes through it. Calls go to the inner backend
 * first, and its result is recorded and then returned as it came. Open wraps the inner handles in
 * recording ones, which share the writer and a few flags with the backend through Shared. The
 * flags make the device and identity headers appear once per backend, however often the device is
 * opened.
 */
#include "protocol/recording/recording_backend.h"

#include <atomic>
#include <map>
#include <mutex>

#include "protocol/framing.h"
#include "protocol/probe_frames.h"
#include "protocol/recording/recording_format.h"

namespace varlo::recording {

// What the handles and the backend share: the writer, the attributes last
// listed for each path, and whether the header already names the device.
struct RecordingBackend::Shared {
  // Handles hold this through a shared_ptr, so one that outlives the backend still has its writer
  // and flags.
  explicit Shared(std::shared_ptr<RecordingWriter> w) : writer(std::move(w)) {}

  std::shared_ptr<RecordingWriter> writer;
  std::mutex mutex;
  std::map<std::string, HidInterfaceInfo> listed;
  bool deviceNamed = false;
  bool identityNamed = false;
  // Set by a write and tested on each report read. Being atomic, it lets ordinary reports pass
  // without taking the mutex.
  std::atomic<bool> identityAsked{false};
};

namespace {

const char* WriteStatusWord(HidWriteStatus status) {
  switch (status) {
    case HidWriteStatus::Written: return "written";
    case HidWriteStatus::TimedOut: return "timeout";
    case HidWriteStatus::Failed: return "failed";
    case HidWriteStatus::Gone: return "gone";
  }
  return "failed";
}

// The indexes are one higher than in NoteIdentity, because an output report begins with its report
// id and input data does not.
bool IsIdentityQuery(const OutputReport& report) {
  return report[1] == kFrameMagic0 && report[2] == kFrameMagic1 && report[3] == FRAME_IDENTITY_QUERY;
}

class RecordingHandle final : public HidHandle {
public:
  RecordingHandle(std::shared_ptr<HidHandle> inner, std::shared_ptr<RecordingBackend::Shared> shared)
      : m_inner(std::move(inner)), m_shared(std::move(shared)) {}

  HidReadStatus Read(InputData& destination, Millis wait) override {
    const HidReadStatus status = m_inner->Read(destination, wait);
    RecordingWriter& writer = *m_shared->writer;
    switch (status) {
      case HidReadStatus::Report:
        // The report goes in before the identity header drawn from it, so that header line follows
        // the event that supplied it.
        writer.Bytes(kTagDevice, destination);
        NoteIdentity(destination);
        break;
      case HidReadStatus::Empty: writer.Event(kTagDevice, kDeviceEmpty); break;
      case HidReadStatus::Gone: writer.Event(kTagDevice, kDeviceGone); break;
      case HidReadStatus::Nothing: break;  // the passing of time is in the next line's stamp
    }
    return status;
  }

  HidWriteStatus Write(const OutputReport& report, Millis wait) override {
    const HidWriteStatus status = m_inner->Write(report, wait);
    RecordingWriter& writer = *m_shared->writer;
    if (status == HidWriteStatus::Written) {
      writer.Bytes(kTagHost, report);
      // Only a query that was really written arms NoteIdentity; a failed one can have no answer.
      if (IsIdentityQuery(report)) m_shared->identityAsked.store(true);
    } else {
      writer.Event(kTagWriteFailed, std::string(WriteStatusWord(status)) + " " + ToHex(report));
    }
    return status;
  }

  void Cancel() override { m_inner->Cancel(); }

private:
  // The probe's answer names the device: the header carries it once, so a
  // recording says which device it is without decoding its reports.
  void NoteIdentity(const InputData& data) {
    // Without a query sent first, a report that merely looks like an identity reply does not name
    // the device.
    if (!m_shared->identityAsked.load()) return;
    if (data[0] != kFrameMagic0 || data[1] != kFrameMagic1 || data[2] != FRAME_IDENTITY_QUERY) return;
    {
      // The flag is tested and set under one lock, so two reads at the same time cannot both write
      // the header. The lock is released before the writer is called.
      std::lock_guard guard(m_shared->mutex);
      if (m_shared->identityNamed) return;
      m_shared->identityNamed = true;
    }
    const auto bytes = IdentityBytes(data);
    m_shared->writer->Header(kKeyIdentity, std::string(bytes.begin(), bytes.end()));
  }

  std::shared_ptr<HidHandle> m_inner;
  std::shared_ptr<RecordingBackend::Shared> m_shared;
};

}  // namespace

// `writer` is copied into m_writer and only then moved into Shared. This relies on m_writer being
// declared before m_shared, as members are initialised in declaration order.
RecordingBackend::RecordingBackend(std::unique_ptr<HidBackend> inner, std::shared_ptr<RecordingWriter> writer)
    : m_inner(std::move(inner)), m_writer(writer), m_shared(std::make_shared<Shared>(std::move(writer))) {}

RecordingBackend::~RecordingBackend() = default;

std::vector<HidInterfaceInfo> RecordingBackend::Enumerate() {
  std::vector<HidInterfaceInfo> interfaces = m_inner->Enumerate();
  std::lock_guard guard(m_shared->mutex);
  // A later listing replaces the attributes of the same path; paths that have disappeared keep
  // their last ones.
  for (const HidInterfaceInfo& info : interfaces) m_shared->listed[info.path] = info;
  return interfaces;
}

HidOpenResult RecordingBackend::Open(const std::string& path, HidHandles& handles) {
  HidHandles inner;
  const HidOpenResult result = m_inner->Open(path, inner);
  // A refused open leaves the caller's `handles` untouched and adds nothing to the recording.
  if (!result) return result;
  bool nameDevice = false;
  HidInterfaceInfo info;
  {
    std::lock_guard guard(m_shared->mutex);
    if (!m_shared->deviceNamed) {
      // The first successful open claims the naming under the lock and writes the headers after
      // releasing it. If Enumerate never listed the path, `info` keeps its default values.
      m_shared->deviceNamed = nameDevice = true;
      if (const auto it = m_shared->listed.find(path); it != m_shared->listed.end()) info = it->second;
    }
  }
  if (nameDevice) {
    m_writer->Header(kKeyDevice, info.attributesKnown
                                     ? DeviceIdText(info.vendorId, info.productId, info.versionNumber)
                                     : std::string("unknown"));
    m_writer->Header(kKeyPath, path);
    m_writer->Header(kKeyLocation, info.location);
  }
  // Written for each successful open, after the device headers on the first one. Escaping keeps
  // the path on a single line.
  m_writer->Event(kTagOpen, EscapeValue(path));
  auto read = std::make_shared<RecordingHandle>(inner.read, m_shared);
  handles.read = read;
  handles.ids = inner.ids;
  // If the inner backend uses one handle for both directions, the caller also gets one wrapper for
  // both, so comparing the two pointers gives the same answer as without recording.
  handles.write = inner.write == inner.read ? std::shared_ptr<HidHandle>(read)
                                            : std::make_shared<RecordingHandle>(inner.write, m_shared);
  return result;
}

// Recording changes nothing about who may open the device: a claim held by
// another process must still turn discovery away.
HidClaim RecordingBackend::QueryClaim(const std::string& path) { return m_inner->QueryClaim(path); }

void RecordingBackend::SetRemovalHandler(std::function<void(const std::string& path)> handler) {
  m_inner->SetRemovalHandler(std::move(handler));
}

std::unique_ptr<HidBackend> MakeRecordingBackend(std::unique_ptr<HidBackend> inner, const std::string& path,
                                                 const RunHeader& header, Clock& clock,
                                                 RecordingWriter::Warn warn) {
  auto writer = std::make_shared<RecordingWriter>(path, header, clock, std::move(warn));
  return std::make_unique<RecordingBackend>(std::move(inner), std::move(writer));
}

}  // namespace varlo::recording
