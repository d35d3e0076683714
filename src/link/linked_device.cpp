/*
 * Records a link and takes it down; the link flag is raised last and lowered first, before the
 * channel closes.
 */
#include "link/linked_device.h"

namespace varlo {

void LinkedDevice::RecordLink(const Candidate& candidate, std::string identity) {
  m_path = candidate.path;
  m_watchedPath = candidate.path;
  m_location = candidate.location;
  m_idText = std::move(identity);
  m_linkUp.store(true);
}

void LinkedDevice::Unlink() {
  m_linkUp.store(false);
  m_channel.Close();
}

void LinkedDevice::Forget() {
  Unlink();
  m_claim->EndRun();
}

}  // namespace varlo
