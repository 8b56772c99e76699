#include "pylon/config/config.hpp"

#include <algorithm>

#include "nostr/hex.hpp"
#include "nostr/keys.hpp"

namespace pylon {
namespace {

bool listed(const Role& role, std::string_view hex) {
  return std::find(role.Pubkeys.begin(), role.Pubkeys.end(), hex) != role.Pubkeys.end();
}

}  // namespace

nostr::PubKey Config::GetOwner() const {
  nostr::PubKey pk;
  if (Info.Pubkey.size() != 64 || nostr::HexDecodeInto(Info.Pubkey, pk.bytes) != pk.size())
    return nostr::ZeroPK;
  return pk;
}

bool Config::IsOwner(const nostr::PubKey& pubkey) const {
  nostr::PubKey owner = GetOwner();
  return owner != nostr::ZeroPK && pubkey == owner;
}

std::vector<Role> Config::GetAssignedRoles(const nostr::PubKey& pubkey) const {
  std::string hex = nostr::Hex(pubkey);
  std::vector<Role> out;
  for (const auto& [name, role] : Roles)
    if (listed(role, hex)) out.push_back(role);
  return out;
}

std::vector<Role> Config::GetAllRoles(const nostr::PubKey& pubkey) const {
  std::string hex = nostr::Hex(pubkey);
  std::vector<Role> out;
  for (const auto& [name, role] : Roles)
    if (name == kMemberRole || listed(role, hex)) out.push_back(role);
  return out;
}

template <class Pred>
bool Config::hasRight(const nostr::PubKey& pubkey, Pred pred) const {
  if (IsOwner(pubkey) || IsSelf(pubkey)) return true;
  std::string hex = nostr::Hex(pubkey);
  for (const auto& [name, role] : Roles)
    if (pred(role) && (name == kMemberRole || listed(role, hex))) return true;
  return false;
}

bool Config::CanInvite(const nostr::PubKey& pubkey) const {
  return hasRight(pubkey, [](const Role& r) { return r.CanInvite; });
}

bool Config::CanManage(const nostr::PubKey& pubkey) const {
  return hasRight(pubkey, [](const Role& r) { return r.CanManage; });
}

}  // namespace pylon
