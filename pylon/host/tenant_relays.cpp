#include "pylon/host/tenant_relays.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "pylon/store/store.hpp"

namespace pylon {

std::shared_ptr<TenantRelays> TenantRelays::Of(const EventStore& events) {
  static std::mutex registryMu;
  static auto* registry = new std::map<std::string, std::shared_ptr<TenantRelays>, std::less<>>();
  std::lock_guard lock(registryMu);
  auto& set = (*registry)[events.Identity()];
  if (!set) set = std::make_shared<TenantRelays>();
  return set;
}

void TenantRelays::Add(const std::shared_ptr<hearth::Relay>& relay) {
  base::MutexLock lock(mu_);
  std::erase_if(relays_, [](const std::weak_ptr<hearth::Relay>& r) { return r.expired(); });
  relays_.push_back(relay);
}

std::vector<std::shared_ptr<hearth::Relay>> TenantRelays::Live() {
  std::vector<std::shared_ptr<hearth::Relay>> out;
  base::MutexLock lock(mu_);
  std::erase_if(relays_, [&](const std::weak_ptr<hearth::Relay>& r) {
    auto relay = r.lock();
    if (!relay) return true;
    out.push_back(std::move(relay));
    return false;
  });
  return out;
}

}  // namespace pylon
