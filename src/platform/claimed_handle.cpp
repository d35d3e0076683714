/*
 * Wraps a pair of handles so that both share one Claim object. Reads and writes pass straight
 * through to the inner handles, while Cancel on either wrapper, or the end of the last one, leads
 * to the same one-time Release.
 */
#include "platform/claimed_handle.h"

#include <mutex>

namespace varlo {

namespace {

class Claim {
public:
  Claim(HidHandles handles, std::function<void()> release)
      : m_read(std::move(handles.read)), m_write(std::move(handles.write)), m_release(std::move(release)) {}
  ~Claim() { Release(); }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  HidHandle& Read() const { return *m_read; }
  HidHandle& Write() const { return *m_write; }

  // The once flag lets both handles and the destructor call this from different threads; a late
  // caller waits until the first has finished. The callback must not cancel either handle itself,
  // since re-entering the same call_once would deadlock.
  void Release() {
    std::call_once(m_once, [this] {
      m_read->Cancel();
      if (m_write != m_read) m_write->Cancel();
      if (m_release) m_release();
      m_release = nullptr;
    });
  }

private:
  const std::shared_ptr<HidHandle> m_read;
  const std::shared_ptr<HidHandle> m_write;
  std::once_flag m_once;
  std::function<void()> m_release;
};

class ClaimedHandle final : public HidHandle {
public:
  explicit ClaimedHandle(std::shared_ptr<Claim> claim) : m_claim(std::move(claim)) {}

  HidReadStatus Read(InputData& destination, Millis wait) override { return m_claim->Read().Read(destination, wait); }
  HidWriteStatus Write(const OutputReport& report, Millis wait) override {
    return m_claim->Write().Write(report, wait);
  }
  void Cancel() override { m_claim->Release(); }

private:
  const std::shared_ptr<Claim> m_claim;
};

}  // namespace

void AttachClaim(HidHandles& handles, std::function<void()> release) {
  // Compared before handles.read is replaced, so that a backend using one handle for both
  // directions gets one wrapper for both again.
  const bool same = handles.read == handles.write;
  auto claim = std::make_shared<Claim>(HidHandles{handles.read, handles.write, {}}, std::move(release));
  handles.read = std::make_shared<ClaimedHandle>(claim);
  handles.write = same ? handles.read : std::make_shared<ClaimedHandle>(claim);
}

}  // namespace varlo
