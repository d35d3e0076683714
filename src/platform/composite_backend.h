// Several backends seen as one: the product lists hidraw nodes and the
// emulator's virtual devices side by side, and discovery walks them all.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/hid_backend.h"

namespace varlo {

class CompositeBackend final : public HidBackend {
public:
  // Each part decides by path whether it opens it; parts are asked in order.
  struct Part {
    std::unique_ptr<HidBackend> backend;
    std::function<bool(const std::string& path)> owns;
  };

  explicit CompositeBackend(std::vector<Part> parts) : m_parts(std::move(parts)) {}

  std::vector<HidInterfaceInfo> Enumerate() override;
  HidOpenResult Open(const std::string& path, HidHandles& handles) override;
  HidClaim QueryClaim(const std::string& path) override;
  void SetRemovalHandler(std::function<void(const std::string& path)> handler) override;

private:
  std::vector<Part> m_parts;
};

}  // namespace varlo
