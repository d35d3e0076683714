/*
 * Joins the device lists of several backends and routes each call for a path to the first part
 * that accepts it.
 */
#include "platform/composite_backend.h"

namespace varlo {

std::vector<HidInterfaceInfo> CompositeBackend::Enumerate() {
  std::vector<HidInterfaceInfo> all;
  for (auto& part : m_parts) {
    auto list = part.backend->Enumerate();
    all.insert(all.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
  return all;
}

HidOpenResult CompositeBackend::Open(const std::string& path, HidHandles& handles) {
  // A part without `owns` accepts every path, so parts after it are never reached. The chosen
  // part's result is final: when its Open fails, no later part is tried.
  for (auto& part : m_parts)
    if (!part.owns || part.owns(path)) return part.backend->Open(path, handles);
  return HidOpenResult::Fail(HidOpenStatus::NotFound);
}

HidClaim CompositeBackend::QueryClaim(const std::string& path) {
  for (auto& part : m_parts)
    if (!part.owns || part.owns(path)) return part.backend->QueryClaim(path);
  return {};
}

void CompositeBackend::SetRemovalHandler(std::function<void(const std::string& path)> handler) {
  for (auto& part : m_parts) part.backend->SetRemovalHandler(handler);
}

}  // namespace varlo
