/*
 * Moves single HID reports over a read and a write handle and builds the packet exchange on them:
 * a send is two WriteReport calls, a receive is repeated ReadReport calls with pauses. An
 * operation copies its shared handle under m_handleMutex and does its I/O after the lock is
 * released, so Open and Close can swap the handles and cancel the old ones meanwhile. Each swap
 * raises m_generation; a run bound to an earlier value then gets null handles, and its reads and
 * writes fail until it is untied.
 */
#include "link/channel.h"

#include <algorithm>

#include "platform/trace.h"
#include "protocol/identifiers.h"

namespace varlo {

HidOpenResult HidDevice::Open(const std::string& path) {
  HidHandles handles;
  const HidOpenResult opened = m_backend->Open(path, handles);
  if (!opened) return opened;
  if (!handles.read || !handles.write) return HidOpenResult::Fail(HidOpenStatus::Failed);
  // Refused before any member changes, so a channel that was already open keeps its handles and
  // generation. A backend that reports no ids skips this check.
  if (handles.ids && (handles.ids->vendorId != kDeviceVendorId || handles.ids->productId != kDeviceProductId)) {
    handles.read->Cancel();
    handles.write->Cancel();
    return HidOpenResult::Fail(HidOpenStatus::NotFound);
  }
  std::shared_ptr<HidHandle> oldRead;
  std::shared_ptr<HidHandle> oldWrite;
  {
    std::lock_guard guard(m_handleMutex);
    oldRead = std::move(m_readHandle);
    oldWrite = std::move(m_writeHandle);
    m_readHandle = std::move(handles.read);
    m_writeHandle = std::move(handles.write);
    ++m_generation;
    m_isOpen.store(true);
  }
  // Cancelled outside the lock, so other threads are not held up at the mutex meanwhile. One
  // handle may serve both directions and is then cancelled once.
  if (oldRead) oldRead->Cancel();
  if (oldWrite && oldWrite != oldRead) oldWrite->Cancel();
  return HidOpenResult::Ok();
}

std::uint64_t HidDevice::Generation() const {
  std::lock_guard guard(m_handleMutex);
  return m_generation;
}

void HidDevice::BindRun() {
  std::lock_guard guard(m_handleMutex);
  // Cleared before the new generation is stored: RunDeviceLost tests the generation first and
  // could otherwise blame the new run for the last one's lost device.
  m_runInstanceGone.store(false);
  // Generation 0 is the channel never opened: a run on it fails anyway, and
  // must not read as untied.
  m_boundGeneration.store(m_isOpen.load() ? m_generation : ~std::uint64_t{0});
}

void HidDevice::EndRun(std::uint64_t generation) {
  // Clears only the caller's own binding: when a run bound at 3 ends after another has bound at 5,
  // the exchange fails and 5 stays.
  std::uint64_t expected = generation;
  m_boundGeneration.compare_exchange_strong(expected, 0);
}

bool HidDevice::RunDeviceLost() const {
  const std::uint64_t bound = m_boundGeneration.load();
  if (bound == 0) return false;
  if (m_runInstanceGone.load()) return true;
  std::lock_guard guard(m_handleMutex);
  // For a run bound at 1, a Close makes the generation 2 and a reopening 3, so an open channel
  // alone does not hide the loss.
  return !m_isOpen.load() || m_generation != bound;
}

std::shared_ptr<HidHandle> HidDevice::HandleForRun(const std::shared_ptr<HidHandle>& handle) const {
  // Called with m_handleMutex held.
  const std::uint64_t bound = m_boundGeneration.load();
  if (bound != 0 && bound != m_generation) return nullptr;
  return handle;
}

void HidDevice::NoteGone() {
  if (m_boundGeneration.load() != 0) m_runInstanceGone.store(true);
}

void HidDevice::Close() {
  std::shared_ptr<HidHandle> read;
  std::shared_ptr<HidHandle> write;
  {
    std::lock_guard guard(m_handleMutex);
    // A repeated Close stops here, so the generation rises once per closed instance and the
    // destructor may follow an explicit Close.
    if (!m_isOpen.load()) return;
    read = std::move(m_readHandle);
    write = std::move(m_writeHandle);
    m_readHandle.reset();
    m_writeHandle.reset();
    ++m_generation;
    m_isOpen.store(false);
  }
  if (read) read->Cancel();
  if (write && write != read) write->Cancel();
}

std::shared_ptr<HidHandle> HidDevice::ReadHandle() const {
  std::lock_guard guard(m_handleMutex);
  return HandleForRun(m_readHandle);
}

std::shared_ptr<HidHandle> HidDevice::WriteHandle() const {
  std::lock_guard guard(m_handleMutex);
  return HandleForRun(m_writeHandle);
}

bool HidDevice::ReadReport(std::span<std::uint8_t, kInputDataSize> destination, int& outLength) {
  outLength = 0;
  const auto handle = ReadHandle();
  if (!handle) return false;
  InputData data;
  switch (handle->Read(data, kReportReadWait)) {
    case HidReadStatus::Report:
      m_readBuffer[0] = 0x00;
      std::copy(data.begin(), data.end(), m_readBuffer.begin() + 1);
      std::copy(m_readBuffer.begin() + 1, m_readBuffer.end(), destination.begin());
      outLength = static_cast<int>(kInputDataSize);
      return true;
    case HidReadStatus::Empty:
      // An empty read succeeds with length 0, so callers must check the length before they use the
      // destination.
      return true;
    case HidReadStatus::Gone:
      NoteGone();
      outLength = -1;
      return false;
    case HidReadStatus::Nothing:
      break;
  }
  return false;
}

bool HidDevice::WriteReport(const OutputReport& report) {
  const auto handle = WriteHandle();
  if (!handle) {
    Trace(kTraceNoWriteHandle);
    return false;
  }
  switch (handle->Write(report, kReportWriteWait)) {
    case HidWriteStatus::Written:
      return true;
    case HidWriteStatus::Gone:
      NoteGone();
      Trace(kTraceDeviceGone);
      return false;
    case HidWriteStatus::TimedOut:
    case HidWriteStatus::Failed:
      break;
  }
  Trace(kTraceWriteError);
  return false;
}

bool SendPacket(HidDevice& channel, const CommandPacket& packet) {
  if (!channel.WriteReport(PreambleReport())) return false;
  OutputReport frame{};
  if (!EncodeCommandFrame(packet, frame)) {
    Trace(kTraceBadPacket);
    return false;
  }
  if (!channel.WriteReport(frame)) {
    Trace(kTraceFrameWriteFailed);
    return false;
  }
  return true;
}

bool ReceivePacket(HidDevice& channel, std::span<std::uint8_t, kMaxPayload> payload,
                   int& outLength, int tries) {
  outLength = 0;
  InputData data;
  for (int i = 0; i < tries; ++i) {
    int readLength = 0;
    const bool read = channel.ReadReport(data, readLength);
    if (read && readLength == static_cast<int>(kInputDataSize) &&
        DecodeReplyFrame(data, payload, outLength))
      return true;
    // Only a gone device ends the tries early; an empty read or a frame that does not decode costs
    // one try and a pause.
    if (readLength == -1) return false;
    channel.clock().Sleep(kRetryPause);
  }
  return false;
}

void DrainInput(HidDevice& channel) {
  InputData data;
  int length = 0;
  // Empty reads count as success and keep this drain going; at the cap of 64 reads the pauses
  // alone take 6.4 s.
  for (int reads = 0; reads < kMaxDrainedReads && channel.ReadReport(data, length); ++reads)
    channel.clock().Sleep(kRetryPause);
}

void DrainReports(HidDevice& channel) {
  InputData data;
  int length = 0;
  for (int reads = 0; reads < kMaxDrainedReads && channel.ReadReport(data, length); ++reads) {
    channel.clock().Sleep(kRetryPause);
    // Unlike DrainInput, an empty read ends it.
    if (length != static_cast<int>(kInputDataSize)) break;
  }
}

}  // namespace varlo
