// The management RPC's handlers on top of the membership store.
#include <algorithm>
#include <functional>

#include "hearth/auth.hpp"
#include "hearth/relay.hpp"
#include "nostr/keys.hpp"
#include "pylon/config/config.hpp"
#include "pylon/members/management.hpp"

namespace pylon {
namespace {

namespace management = nostr::management;

// Saves one info field through the file, as it is now (on disk or in the
// catalog), so that an edit made there since this tenant was built is kept.
base::Status editInfo(const Config& config, std::string Config::InfoSection::*field,
                      std::string value) {
  return EditTenantFile(config, [&](Config& c) { c.Info.*field = std::move(value); });
}

}  // namespace

hearth::Verdict ManagementStore::OnAPICall(const hearth::Context& ctx) const {
  auto key = hearth::GetAuthed(ctx);
  if (!key) return hearth::Verdict::Reject(std::string(kManageNeedsAuth));
  const Config& c = *config_;
  if (c.IsOwner(*key) || c.IsSelf(*key)) return {};
  const std::string hex = nostr::Hex(*key);
  bool byMemberRole = false;
  for (const auto& [name, role] : c.Roles) {
    if (!role.CanManage) continue;
    if (name == kMemberRole) {
      byMemberRole = true;
      continue;
    }
    if (std::find(role.Pubkeys.begin(), role.Pubkeys.end(), hex) != role.Pubkeys.end()) return {};
  }
  // The "member" role holds every member: its right reaches members only.
  if (byMemberRole && IsMember(*key)) return {};
  return hearth::Verdict::Reject(std::string(kManageAdminsOnly));
}

void ManagementStore::Enable(hearth::Relay& relay) {
  hearth::RelayManagementAPI& api = relay.ManagementAPI;
  // The tenant owns this store and its relay; the entries are called only
  // through that relay.
  ManagementStore* self = this;
  const Config* config = config_.get();
  using Ctx = const hearth::Context&;

  api.OnAPICall = [self](Ctx ctx, const management::MethodParams&) { return self->OnAPICall(ctx); };
  api.Entry<management::BanPubKey>() = [self](Ctx, const management::BanPubKey& p) {
    return self->BanPubkey(p.PubKey, p.Reason);
  };
  api.Entry<management::ListBannedPubKeys>() =
      [self](Ctx, const management::ListBannedPubKeys&) -> base::Result<std::vector<PubKeyReason>> {
    return self->GetBannedPubkeyItems();
  };
  api.Entry<management::AllowPubKey>() = [self](Ctx, const management::AllowPubKey& p) {
    return self->AllowPubkey(p.PubKey);
  };
  api.Entry<management::ListAllowedPubKeys>() = [self](Ctx, const management::ListAllowedPubKeys&)
      -> base::Result<std::vector<PubKeyReason>> { return self->GetAllowedPubkeyItems(); };
  api.Entry<management::AllowEvent>() = [self](Ctx, const management::AllowEvent& p) {
    return self->AllowEvent(p.ID);
  };
  api.Entry<management::BanEvent>() = [self](Ctx, const management::BanEvent& p) {
    return self->BanEvent(p.ID, p.Reason);
  };
  api.Entry<management::ListBannedEvents>() =
      [self](Ctx, const management::ListBannedEvents&) -> base::Result<std::vector<IDReason>> {
    return self->GetBannedEventItems();
  };
  api.Entry<management::ChangeRelayName>() = [config](Ctx, const management::ChangeRelayName& p) {
    return editInfo(*config, &Config::InfoSection::Name, p.Name);
  };
  api.Entry<management::ChangeRelayDescription>() =
      [config](Ctx, const management::ChangeRelayDescription& p) {
        return editInfo(*config, &Config::InfoSection::Description, p.Description);
      };
  api.Entry<management::ChangeRelayIcon>() = [config](Ctx, const management::ChangeRelayIcon& p) {
    return editInfo(*config, &Config::InfoSection::Icon, p.IconURL);
  };
}

}  // namespace pylon
